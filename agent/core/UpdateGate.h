#pragma once

#include "agent/core/UpdatePolicy.h"

#include <QString>
#include <functional>
#include <optional>

// The required update the signed feed last imposed, kept in the preferences
// across launches. While the installed build ranks below it the agent neither
// signs nor signs in. Main thread only.
class UpdateGate {
public:
    using Requirement = UpdatePolicy::Requirement;

    static inline const QString requiredBuildKey = QStringLiteral("KorvalithRequiredUpdateBuild");
    static inline const QString requiredVersionKey = QStringLiteral("KorvalithRequiredUpdateVersion");

    // The process's gate, for the installed build; made at first use.
    static UpdateGate& shared();
    // Info.json "CFBundleVersion" when it is a text, else "0".
    static QString installedBuild();

    // Drops a stored requirement that `hostBuild` already meets.
    explicit UpdateGate(QString hostBuild);
    UpdateGate(const UpdateGate&) = delete;
    UpdateGate& operator=(const UpdateGate&) = delete;

    // Run after the stored requirement changed.
    std::function<void()> onChange;

    const QString& hostBuild() const { return hostBuild_; }
    // The stored requirement; its version is the build when none is stored.
    std::optional<Requirement> requirement() const;
    bool isUpdateRequired() const;
    // Takes the feed's verdict (none included) and stores what it means here.
    void apply(const std::optional<Requirement>& verdict);
    // Writes both preferences for a requirement, removes both for none.
    void saveRequirement(const std::optional<Requirement>& requirement);

private:
    bool blocks(const std::optional<Requirement>& requirement) const;

    QString hostBuild_;
};
