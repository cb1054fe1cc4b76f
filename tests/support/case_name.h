// Names of the cases of a parameterised table, made from each row's description.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

namespace rig {

// The description with every character a test name may not hold turned into '_'.
inline std::string case_name(const char* what) {
    std::string n;
    for (const char* c = what; *c != '\0'; ++c) {
        n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    }
    return n;
}

// For INSTANTIATE_TEST_SUITE_P over rows that carry a `what`.
struct NamedByWhat {
    template <typename Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
        return case_name(info.param.what);
    }
};

}  // namespace rig

// Every table case prints as its description.
#define PRINTS_AS_WHAT(Case)                        \
    void PrintTo(const Case& c, std::ostream* os) { \
        *os << c.what;                              \
    }
