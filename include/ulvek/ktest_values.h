// A brace list to loop over in tests without <initializer_list> (which the
// freestanding build lacks): for (u32 n : values<u32>(0, 1, 3)) ...
#pragma once

#include <ulvek/types.h>

template <typename T, size_t N>
struct value_list {
    T v[N];
    constexpr const T* begin() const { return v; }
    constexpr const T* end() const { return v + N; }
};

template <typename T, typename... U>
constexpr value_list<T, sizeof...(U)> values(U... v) {
    return {{static_cast<T>(v)...}};
}
