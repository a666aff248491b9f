#pragma once

namespace platform {

// How the agent presents itself. Linux desktops have no Dock icon to hide, so
// the policy is only recorded: accessory while the agent runs in the
// background, regular while a window that needs the keyboard is open (such a
// window raises and activates itself).
enum class ActivationPolicy { regular, accessory };

void setActivationPolicy(ActivationPolicy policy);
ActivationPolicy activationPolicy();

}  // namespace platform
