// The application's standing towards the desktop: its activation policy and application menu (which
// only mean something on a desktop with an application bar and a global menu bar; elsewhere they are
// recorded), and
// the keyboard focus: remembering which other application had it, and handing it back.
// Every method may be called from any thread.
#pragma once

#include "base/result.hpp"

namespace platform {

using util::Result;

enum class ActivationPolicy {
    Regular = 0, // an application bar entry and a menu bar
    Accessory = 1, // neither; windows may still take the focus
    Prohibited = 2,
};

class Activation {
public:
    virtual ~Activation() = default;

    virtual Result<> set_activation_policy(ActivationPolicy policy) = 0;
    virtual ActivationPolicy activation_policy() const = 0;
    virtual Result<> remove_app_menu() = 0;
    virtual bool app_menu_removed() const = 0;

    // Notes the window that has the focus now, unless it is one of ours, so that deactivate() can
    // return to it. Called before one of our windows takes the focus.
    virtual void remember_active() = 0;
    // Brings the application forward ahead of whatever else is active (remembers the previous one).
    virtual Result<> activate() = 0;
    // Gives the focus back to the application that had it before ours took it.
    virtual Result<> deactivate() = 0;
};

}
