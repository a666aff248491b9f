/*
 * Keeps the required update that the feed last imposed in the preferences and decides whether it
 * blocks the installed build. shared() builds one gate for the installed build at first use. The
 * constructor then drops a stored requirement that this build already meets. apply() takes each
 * feed verdict, stores it only while it still blocks this build, and logs the change. It calls
 * onChange after every stored change. requirement() and saveRequirement() read and write the two
 * preference keys together.
 */
#include "agent/core/UpdateGate.h"

#include "agent/foundation/LogUtils.h"
#include "platform/bundle/BundleInfo.h"
#include "platform/settings/Preferences.h"

#include <QJsonValue>

UpdateGate& UpdateGate::shared() {
    static UpdateGate gate(installedBuild());
    return gate;
}

QString UpdateGate::installedBuild() {
    const QJsonValue value = platform::bundle::info().value(QStringLiteral("CFBundleVersion"));
    // A missing or non-text CFBundleVersion gives "0". compareVersions ranks "0" below any build
    // with a nonzero part, so such an install is blocked by any stored requirement above zero.
    return value.isString() ? value.toString() : QStringLiteral("0");
}

UpdateGate::UpdateGate(QString hostBuild) : hostBuild_(std::move(hostBuild)) {
    // A requirement an installed update has met goes at the next start, before
    // the feed is read. No log and no callback: nobody listens yet.
    const auto stored = requirement();
    if (stored && !blocks(stored)) saveRequirement(std::nullopt);
}

std::optional<UpdateGate::Requirement> UpdateGate::requirement() const {
    const auto preferences = platform::preferences();
    const QVariant build = preferences->value(requiredBuildKey);
    if (!build.isValid()) return std::nullopt;
    const QVariant version = preferences->value(requiredVersionKey);
    return Requirement{build.toString(), version.isValid() ? version.toString() : build.toString()};
}

bool UpdateGate::blocks(const std::optional<Requirement>& requirement) const {
    // Blocks only when the installed build ranks strictly below the requirement. For example, host
    // "104" against required "104" compares 0 and does not block.
    return requirement && UpdatePolicy::compareVersions(hostBuild_, requirement->build) < 0;
}

bool UpdateGate::isUpdateRequired() const { return blocks(requirement()); }

void UpdateGate::apply(const std::optional<Requirement>& verdict) {
    // A verdict that this build already meets counts as none, so it clears the stored requirement
    // instead of storing it.
    const std::optional<Requirement> effective = blocks(verdict) ? verdict : std::nullopt;
    const std::optional<Requirement> stored = requirement();
    if (effective) {
        // An unchanged requirement causes no write, no log and no onChange call.
        if (stored == effective) return;
        saveRequirement(effective);
        LogUtils::info(QStringLiteral("Update obligatoriu: build ") + hostBuild_ + QStringLiteral(" < ") +
                       effective->build + QStringLiteral(" (") + effective->version +
                       QStringLiteral(") — semnarea e blocată"));
    } else {
        if (!stored) return;
        saveRequirement(std::nullopt);
        // The lift is logged only when the cleared requirement was still blocking, but onChange
        // runs either way.
        if (blocks(stored)) LogUtils::info(QStringLiteral("Update obligatoriu ridicat de feed — semnarea e permisă"));
    }
    if (onChange) onChange();
}

void UpdateGate::saveRequirement(const std::optional<Requirement>& requirement) {
    const auto preferences = platform::preferences();
    if (requirement) {
        preferences->setValue(requiredBuildKey, requirement->build);
        preferences->setValue(requiredVersionKey, requirement->version);
    } else {
        preferences->remove(requiredBuildKey);
        preferences->remove(requiredVersionKey);
    }
    preferences->sync();
}
