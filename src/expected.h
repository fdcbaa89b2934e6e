#pragma once
// A value or an error: what a request or a backend call gives back.
#include <utility>
#include <variant>

namespace qvn {

template <class T, class E>
class Expected {
public:
    Expected(T value) : outcome_(std::in_place_index<0>, std::move(value)) {}
    Expected(E error) : outcome_(std::in_place_index<1>, std::move(error)) {}
    bool ok() const { return outcome_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(outcome_); }
    const T& value() const { return std::get<0>(outcome_); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const E& error() const { return std::get<1>(outcome_); }

private:
    std::variant<T, E> outcome_;
};

} // namespace qvn
