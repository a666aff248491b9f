/*
 * observe() appends each registration to one list that nothing ever shrinks, and deliver() walks
 * that list in registration order. post() only appends the name. Both post() and observe() always
 * report success.
 */
#pragma once

#include "platform/distributed/DistributedNotificationCenter.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <vector>

// Records what is posted; deliver() plays a notification to the observers.
class FakeDistributedNotificationCenter final : public platform::DistributedNotificationCenter {
public:
    QStringList posted;

    bool post(const QString& name) override {
        posted << name;
        return true;
    }
    bool observe(const QString& name, QObject* context, std::function<void()> handler) override {
        observers_.push_back({name, context, std::move(handler)});
        return true;
    }
    void deliver(const QString& name) {
        for (const Observer& observer : observers_) {
            // An observer whose context object was destroyed reads as null through QPointer and is
            // skipped, though it stays listed; a handler registered twice runs twice.
            if (observer.name == name && observer.context) observer.handler();
        }
    }

private:
    struct Observer {
        QString name;
        QPointer<QObject> context;
        std::function<void()> handler;
    };
    std::vector<Observer> observers_;
};
