#pragma once

#include "shared/KorvalithSigningXPC.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A stand-in agent for the token module's tests, without Qt: it listens on the
// signing socket of this process's environment and answers each request as
// the test scripted, including replies the real agent never sends.
class ScriptedSigningAgent {
public:
    struct Answer {
        enum class Kind { reply, rawBytes, close, hold };
        Kind kind = Kind::reply;
        KorvalithSigningXPC::SignReply reply;  // reply; also sent after a hold is released
        std::vector<std::uint8_t> rawBytes;    // rawBytes: written as they are, then closed
    };
    using Script = std::function<Answer(const KorvalithSigningXPC::SignRequest&)>;

    // Listens at `socketPath` (default: where the module looks).
    explicit ScriptedSigningAgent(Script script, std::string socketPath = {});
    ~ScriptedSigningAgent();

    static Answer reply(std::optional<std::string> signatureBase64, std::optional<std::string> errorMessage,
                        bool cancelled);
    static Answer hold();

    std::vector<KorvalithSigningXPC::SignRequest> requests();
    // Connections accepted so far.
    std::size_t connections();
    // Waits (at most `limit`) until `count` held requests, once released, found their client gone.
    bool waitForAbandonedHolds(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Waits (at most `limit`, a guard against a hang, not a timing) for `count` requests.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Lets every held request send its reply.
    void releaseHeld();

private:
    void acceptLoop();
    void serve(int fd);

    Script script_;
    std::string path_;
    int listenFd_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<KorvalithSigningXPC::SignRequest> requests_;
    std::size_t connections_ = 0;
    std::size_t abandonedHolds_ = 0;
    bool released_ = false;
    bool stopping_ = false;
    std::vector<int> open_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};
