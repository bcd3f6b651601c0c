// named_rows.hpp: a table row with a `name` field names its test and any failure of it.
#pragma once
#include <gtest/gtest.h>

#include <ostream>
#include <string>

// In the tests' own unnamed namespace, where the rows' types are, so that gtest finds PrintTo.
namespace {

template <class Case>
std::string name_of(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

template <class Case>
requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

}  // namespace
