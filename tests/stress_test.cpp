#include <gtest/gtest.h>

#include "harness.hpp"

using namespace vt;
