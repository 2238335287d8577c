// The small part of a standard library that system code needs, written on
// compiler builtins so the system stays freestanding.
#pragma once

#include "core/compiler.h"

namespace nimb {

template <class T> struct remove_reference { using type = T; };
template <class T> struct remove_reference<T&> { using type = T; };
template <class T> struct remove_reference<T&&> { using type = T; };
template <class T> using remove_reference_t = typename remove_reference<T>::type;

template <class T> constexpr remove_reference_t<T>&& move(T&& t) noexcept {
	return static_cast<remove_reference_t<T>&&>(t);
}
template <class T> constexpr T&& forward(remove_reference_t<T>& t) noexcept {
	return static_cast<T&&>(t);
}

template <class A, class B> struct is_same { static constexpr bool value = false; };
template <class A> struct is_same<A, A> { static constexpr bool value = true; };
template <class A, class B> inline constexpr bool is_same_v = is_same<A, B>::value;

template <class T> constexpr const T& min(const T& a, const T& b) { return b < a ? b : a; }
template <class T> constexpr const T& max(const T& a, const T& b) { return a < b ? b : a; }

template <class T> constexpr void swap(T& a, T& b) {
	T t = move(a);
	a = move(b);
	b = move(t);
}

// Hides a pointer's origin from the optimiser: walking from a table's start
// marker to its end marker crosses object boundaries the compiler can't see.
template <class T> inline T* launder_pointer(T* p) {
	__asm__("" : "+r"(p));
	return p;
}

struct placement_tag {};
inline constexpr placement_tag placement{};

} // namespace nimb

// A placement form of our own, so that system headers never need <new> and
// never collide with it in the test programs.
inline void* operator new(size_t, nimb::placement_tag, void* where) noexcept { return where; }
