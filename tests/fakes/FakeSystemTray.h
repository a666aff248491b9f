#pragma once

#include "platform/tray/SystemTray.h"

// A desktop with or without a tray, as the test sets it.
class FakeSystemTray final : public platform::SystemTray {
public:
    explicit FakeSystemTray(bool available = true) : available(available) {}
    bool isAvailable() const override { return available; }

    bool available;
};
