#pragma once

// g++ 12 reports -Wrestrict, wrongly, where an optimised build inlines the assignment of a short
// literal to a std::string or its concatenation with one ("accessing 9223372036854775810 or more
// bytes ... may overlap", GCC bug 105651). The statements where it does are wrapped in these two;
// other compilers see nothing.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#define FERRYLO_GCC12_RESTRICT_FALSE_POSITIVE_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define FERRYLO_GCC12_RESTRICT_FALSE_POSITIVE_END _Pragma("GCC diagnostic pop")
#else
#define FERRYLO_GCC12_RESTRICT_FALSE_POSITIVE_BEGIN
#define FERRYLO_GCC12_RESTRICT_FALSE_POSITIVE_END
#endif
