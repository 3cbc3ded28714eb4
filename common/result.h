// How a step that can fail says so: a value, or the reason it failed in words a user reads.
// Library code returns one; only a program's main decides whether a failure ends the process.
#pragma once

#include <string>
#include <utility>
#include <variant>

// The reason a step failed: one line, without the program's name (the program adds it).
struct Failure {
    std::string reason;
};

inline Failure failure(std::string reason) {
    return Failure{std::move(reason)};
}

template <typename T>
class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::move(value)) {}
    Result(Failure f) : v_(std::move(f)) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    // The value; only when ok().
    T& operator*() { return std::get<0>(v_); }
    const T& operator*() const { return std::get<0>(v_); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    // The reason; only when !ok().
    const std::string& reason() const { return std::get<1>(v_).reason; }

  private:
    std::variant<T, Failure> v_;
};

// A step that gives nothing back but may fail.
template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Failure f) : failed_(true), reason_(std::move(f.reason)) {}
    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& reason() const { return reason_; }

  private:
    bool failed_ = false;
    std::string reason_;
};
