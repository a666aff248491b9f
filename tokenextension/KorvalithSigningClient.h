#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

// Asks the agent for one signature over the signing socket and blocks the
// calling thread until the reply, a connection failure or the time-out. One
// connection per call, closed on every exit: closing it before the reply is
// how the agent learns that the request was abandoned.
class SigningConnections;
struct KorvalithSigningClient {
    // How long one signature may wait for the agent, in seconds.
    double timeout;
    // Where the connection is kept while it waits, so that closing the
    // session or C_Finalize can end it; none: nothing outside the call can.
    std::shared_ptr<SigningConnections> connections = nullptr;

    // The signature bytes, or throws SigningClientError.
    std::vector<std::uint8_t> sign(const std::string& container, std::span<const std::uint8_t> hash,
                                   const std::string& hashOID) const;
};
