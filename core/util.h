// Small compile-time and scope helpers used throughout the kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

// size_is<T, Want>() fails to compile naming both sizes when sizeof(T) != Want.
template <class T, std::size_t Want, std::size_t Got = sizeof(T)>
consteval bool size_is() {
    static_assert(Want == Got, "record size differs from its defined size");
    return true;
}

// Runs a cleanup at scope exit unless keep() was called: attach paths undo earlier steps in
// reverse order automatically.
template <class F>
class [[nodiscard]] undo {
public:
    explicit undo(F f) : f_(std::move(f)) {}
    ~undo() { if (armed_) f_(); }
    void keep() { armed_ = false; }
    undo(const undo&) = delete;
    undo& operator=(const undo&) = delete;
private:
    F f_;
    bool armed_ = true;
};

constexpr uint32_t round_up(uint32_t v, uint32_t align) { return (v + align - 1) & ~(align - 1); }
constexpr uint32_t round_down(uint32_t v, uint32_t align) { return v & ~(align - 1); }

template <class T, std::size_t N>
constexpr std::size_t array_count(const T (&)[N]) { return N; }
