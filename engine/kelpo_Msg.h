// The engine's message table and the exceptions it raises.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace kelpo {

// The general exception class: every message of the table is raised as one.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

// The silent abort: callers treat it as a cancelled operation, not an error.
class EAbort : public Exception {
public:
    EAbort() : Exception("Operation aborted") {}
    explicit EAbort(const std::string& message) : Exception(message) {}
};

// A broken internal invariant; the text names the source file and line.
class EAssertionFailed : public Exception {
public:
    EAssertionFailed(const std::string& message, const char* file, int line)
        : Exception(message + " (" + file + ", line " + std::to_string(line) + ")") {}
};

#define KELPO_ASSERT(cond, msg)                                                   \
    do {                                                                         \
        if (!(cond)) throw ::kelpo::EAssertionFailed((msg), __FILE__, __LINE__); \
    } while (0)

// Message ids (the numbering is the engine's own; ids are never shown).
enum : int {
    msg65136 = 65136,
    msg65137 = 65137,
    msg65138 = 65138,
    msg65139 = 65139,
    msg65140 = 65140,
    msg65141 = 65141,
    msg65142 = 65142,
    msg65143 = 65143,
    msg65144 = 65144,
    msg65145 = 65145,
    msg65146 = 65146,
    msg65147 = 65147,
    msg65148 = 65148,
    msg65149 = 65149,
    msg65152 = 65152,
    msg65153 = 65153,
    msg65154 = 65154,
    msg65155 = 65155,
    msg65156 = 65156,
    msg65157 = 65157,
    msg65158 = 65158,
    msg65159 = 65159,
    msg65160 = 65160,
    msg65161 = 65161,
    msg65162 = 65162,
    msg65163 = 65163,
    msg65164 = 65164,
    msg65165 = 65165,
    msg65166 = 65166,
    msg65167 = 65167,
    msg65168 = 65168,
    msg65169 = 65169,
    msg65170 = 65170,
    msg65171 = 65171,
    msg65172 = 65172,
    msg65173 = 65173,
    msg65174 = 65174,
    msg65175 = 65175,
    msg65176 = 65176,
    msg65177 = 65177,
    msg65178 = 65178,
    msg65179 = 65179,
    msg65180 = 65180,
    msg65181 = 65181,
    msg65182 = 65182,
    msg65183 = 65183,
    msg65184 = 65184,
    msg65185 = 65185,
    msg65186 = 65186,
    msg65187 = 65187,
    msg65188 = 65188,
    msg65189 = 65189,
    msg65190 = 65190,
    msg65191 = 65191,
    msg65192 = 65192,
    msg65193 = 65193,
    msg65194 = 65194,
    msg65195 = 65195,
    msg65196 = 65196,
    msg65197 = 65197,
    msg65198 = 65198,
    msg65199 = 65199,
    msg65208 = 65208,
    msg65209 = 65209,
    msg65210 = 65210,
    msg65211 = 65211,
    msg65212 = 65212,
    msg65213 = 65213,
    msg65214 = 65214,
    msg65215 = 65215,
};

// The text of a message id; empty for an unknown id.
const char* kelpoMsgText(int id);

namespace detail {
template <typename T>
decltype(auto) formatArg(const T& v) {
    if constexpr (std::is_same_v<T, std::string>)
        return v.c_str();
    else
        return v;
}
}  // namespace detail

// printf-style formatting of a text with %s and %d placeholders; std::string arguments are accepted.
template <typename... Args>
std::string Format(const char* fmt, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        return fmt;
    } else {
        int n = std::snprintf(nullptr, 0, fmt, detail::formatArg(args)...);
        if (n <= 0) return std::string();
        std::string out(static_cast<size_t>(n) + 1, '\0');
        std::snprintf(out.data(), out.size(), fmt, detail::formatArg(args)...);
        out.resize(static_cast<size_t>(n));
        return out;
    }
}

// The text of a message, formatted with the arguments.
template <typename... Args>
std::string FormatMsg(int id, const Args&... args) {
    return Format(kelpoMsgText(id), args...);
}

// Raises the general exception with the formatted text of a message.
template <typename... Args>
[[noreturn]] void RaiseMsg(int id, const Args&... args) {
    throw Exception(FormatMsg(id, args...));
}

}  // namespace kelpo
