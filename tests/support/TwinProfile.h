// Two simulated Qel Systems that carry one serial number and are told apart
// only by their controller's firmware revision: what the conformance case
// "two units with the same serial number" builds on every transport.
#pragma once

#include <string>

#include "sim/Profile.h"

namespace QelTest {

// The controller firmware revisions of twin 0 and twin 1.
inline constexpr int kTwinRevisions[2] = {11, 12};

// The profile of twin `which` (0 or 1), serial number `serial`.
inline QelSim::Profile TwinProfile(int which, const std::string& serial) {
    QelSim::Profile profile = QelSim::DefaultProfile();
    profile.serial = serial;
    profile.controller_version.revision = kTwinRevisions[which];
    return profile;
}

}  // namespace QelTest
