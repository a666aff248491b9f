#pragma once

// libcurl as the transport uses it: its options set with their types checked
// at compile time, and the library checked once for what the transport asks
// of it.
#include <QString>
#include <curl/curl.h>
#include <optional>
#include <type_traits>

namespace platform::network::curl {

// curl.h checks the types of setopt's arguments for C only: these do it for
// C++, by the range each option's number lies in and, for callbacks, by the
// exact function type libcurl calls.
template <int option>
struct Callback {
    using type = void;
};
template <> struct Callback<CURLOPT_WRITEFUNCTION> { using type = curl_write_callback; };
template <> struct Callback<CURLOPT_HEADERFUNCTION> { using type = curl_write_callback; };
template <> struct Callback<CURLOPT_READFUNCTION> { using type = curl_read_callback; };
template <> struct Callback<CURLOPT_SEEKFUNCTION> { using type = curl_seek_callback; };
template <> struct Callback<CURLOPT_XFERINFOFUNCTION> { using type = curl_xferinfo_callback; };
template <> struct Callback<CURLOPT_OPENSOCKETFUNCTION> { using type = curl_opensocket_callback; };

template <int option>
struct MultiCallback {
    using type = void;
};
template <> struct MultiCallback<CURLMOPT_SOCKETFUNCTION> { using type = curl_socket_callback; };
template <> struct MultiCallback<CURLMOPT_TIMERFUNCTION> { using type = curl_multi_timer_callback; };

template <int option, typename T, template <int> class Callbacks = Callback>
constexpr bool fits() {
    constexpr int range = option / 10000 * 10000;
    if constexpr (range == CURLOPTTYPE_LONG) return std::is_same_v<T, long>;
    else if constexpr (range == CURLOPTTYPE_OFF_T) return std::is_same_v<T, curl_off_t>;
    else if constexpr (range == CURLOPTTYPE_BLOB) return std::is_same_v<T, curl_blob*>;
    else if constexpr (range == CURLOPTTYPE_FUNCTIONPOINT) {
        using Expected = typename Callbacks<option>::type;
        // A callback's slot is cleared with nullptr.
        return std::is_null_pointer_v<T> || (!std::is_void_v<Expected> && std::is_same_v<T, Expected>);
    } else if constexpr (range == CURLOPTTYPE_OBJECTPOINT)
        return std::is_null_pointer_v<T> ||
               (std::is_pointer_v<T> && !std::is_function_v<std::remove_pointer_t<T>>);
    else return false;
}

template <CURLoption option, typename T>
CURLcode set(CURL* easy, T value) {
    static_assert(fits<option, T>(), "the argument's type is not the one this option takes");
    return curl_easy_setopt(easy, option, value);
}

template <CURLMoption option, typename T>
CURLMcode set(CURLM* multi, T value) {
    static_assert(fits<option, T, MultiCallback>(), "the argument's type is not the one this option takes");
    return curl_multi_setopt(multi, option, value);
}

// What `library` lacks of what the transport sets, in a sentence; nullopt
// when nothing.
std::optional<QString> lacks(const curl_version_info_data* library);

// Once for the process, at the first use, on the main thread: libcurl's
// global state made, and the library checked for what the transport sets.
// nullopt when it offers all of it; else what it lacks, in a sentence, which
// was also logged.
const std::optional<QString>& lacking();

}  // namespace platform::network::curl
