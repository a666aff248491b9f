// The agent decodes what any local process of the user sends; the module
// decodes what it takes for the agent. Neither may crash or misread.
#include "shared/KorvalithSigningXPC.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);

    // Whatever decodes must encode back to the same payload.
    if (auto request = KorvalithSigningXPC::decodeRequest(input)) {
        auto frame = KorvalithSigningXPC::encode(*request);
        if (!frame || !std::equal(frame->begin() + 4, frame->end(), input.begin(), input.end())) std::abort();
    }
    if (auto reply = KorvalithSigningXPC::decodeReply(input)) {
        auto frame = KorvalithSigningXPC::encode(*reply);
        if (!frame || !std::equal(frame->begin() + 4, frame->end(), input.begin(), input.end())) std::abort();
    }

    // The stream reader, fed in uneven pieces as a socket would.
    KorvalithSigningXPC::FrameReader reader;
    std::size_t offset = 0;
    std::size_t piece = size > 0 ? data[0] % 7 + 1 : 1;
    while (offset < size) {
        const std::size_t count = std::min(piece, size - offset);
        reader.append(input.subspan(offset, count));
        offset += count;
        piece = piece * 3 % 11 + 1;
        while (auto payload = reader.next()) {
            if (payload->empty() || payload->size() > KorvalithSigningXPC::maximumPayloadLength) std::abort();
            KorvalithSigningXPC::decodeRequest(*payload);
            KorvalithSigningXPC::decodeReply(*payload);
        }
    }
    return 0;
}
