// The module parses the token configuration inside other people's processes.
#include "shared/TokenConfiguration.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    if (auto configuration = TokenConfiguration::parse(input)) {
        // What reads must be writable, to the same bytes.
        auto bytes = configuration->serialize();
        if (!bytes || !std::equal(bytes->begin(), bytes->end(), input.begin(), input.end())) std::abort();
    }
    return 0;
}
