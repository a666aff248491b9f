#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

// States of the agent's windows rendered to PNG for a person to look at.
// Each window's file registers its states with a static Registrar; the
// program (korvalith-screenshots) renders every state in both languages.
namespace screenshots {

struct Shot {
    // The top-level window to capture; nullptr when the state cannot be made.
    QWidget* window = nullptr;
    // Owns the controller, fakes and anything else the state needs until it
    // has been captured.
    std::shared_ptr<void> keepAlive;
    // Capture once this holds (checked while the event loop runs), at most 10 s.
    std::function<bool()> ready;
};

// Called with the interface language already set; shows the window in the state.
using Maker = std::function<Shot()>;

struct State {
    QString window;  // "signature-panel"
    QString name;    // "pin-step"
    Maker make;
};

std::vector<State>& registry();

struct Registrar {
    Registrar(QString window, QString name, Maker make);
};

}  // namespace screenshots
