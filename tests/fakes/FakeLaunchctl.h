#pragma once

#include "platform/launchctl/Launchctl.h"

#include <deque>

// launchctl answering from a script: each print takes the next answer (the
// last one repeats); kickstarts and bootouts are counted.
class FakeLaunchctl final : public platform::Launchctl {
public:
    std::deque<Run> printAnswers;
    Run bootoutAnswer{true, {}, 0, {}};
    Run kickstartAnswer{true, {}, 0, {}};
    Run disableAnswer{true, {}, notLoadedStatus, {}};  // nothing was set to start
    int bootouts = 0;
    int kickstarts = 0;
    QStringList disabled;  // the label of each disable
    QStringList imported;

    static Run printed(const QByteArray& output) { return Run{true, {}, 0, output}; }

    Run bootout(const QString&) override {
        ++bootouts;
        return bootoutAnswer;
    }
    Run kickstart(const QString&) override {
        ++kickstarts;
        return kickstartAnswer;
    }
    Run disable(const QString& label) override {
        disabled << label;
        return disableAnswer;
    }
    Run print(const QString&) override {
        if (printAnswers.empty()) return Run{true, {}, 0, {}};
        Run answer = printAnswers.front();
        if (printAnswers.size() > 1) printAnswers.pop_front();
        return answer;
    }
    bool importEnvironment(const QStringList& names) override {
        imported += names;
        return true;
    }
};
