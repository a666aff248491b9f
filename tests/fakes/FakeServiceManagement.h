/*
 * Stands in for the platform's service management in tests: agent() and mainApp() each hand out a
 * new service bound by reference to agentState or loginItemState, so every object of one kind
 * reads and changes the same State the test holds, and the fake must outlive them. Registering
 * counts the call, fails while failingRegisters is above zero, else sets status to
 * statusAfterRegister; unregistering counts, fails while unregisterFails is set, else resets
 * status to notRegistered.
 */
#pragma once

#include "platform/servicemanagement/ServiceManagement.h"

#include <QString>
#include <memory>

// Services whose status and failures a test sets. The objects handed out all
// share the state below, as the system's own would.
class FakeServiceManagement final : public platform::ServiceManagement {
public:
    using Status = platform::ManagedService::Status;
    using Result = platform::ManagedService::Result;

    struct State {
        Status status = Status::notRegistered;
        // Status after a successful register (enabled unless set).
        Status statusAfterRegister = Status::enabled;
        int failingRegisters = 0;    // the next n registers fail
        bool unregisterFails = false;
        QString error = QStringLiteral("Operation not permitted");
        int registers = 0;
        int unregisters = 0;
    };

    State agentState;
    State loginItemState;
    QString lastAgentPlist;

    std::unique_ptr<platform::ManagedService> agent(const QString& plistName) override {
        lastAgentPlist = plistName;
        return std::make_unique<Service>(agentState);
    }
    std::unique_ptr<platform::ManagedService> mainApp() override { return std::make_unique<Service>(loginItemState); }

private:
    class Service final : public platform::ManagedService {
    public:
        explicit Service(State& state) : state_(state) {}
        Status status() override { return state_.status; }
        Result registerService() override {
            ++state_.registers;
            // With failingRegisters = 2, the first two registers fail with `error` and leave
            // status as it was, the third succeeds; registers counts all three.
            if (state_.failingRegisters > 0) {
                --state_.failingRegisters;
                return Result::failure(state_.error);
            }
            state_.status = state_.statusAfterRegister;
            return Result::success();
        }
        Result unregisterService() override {
            ++state_.unregisters;
            if (state_.unregisterFails) return Result::failure(state_.error);
            state_.status = Status::notRegistered;
            return Result::success();
        }

    private:
        State& state_;
    };
};
