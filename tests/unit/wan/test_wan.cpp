/*
 * Defines the static members that the shared test fixture declares.
 */
#include "wan_fixture.h"

std::vector<std::string> WanTest::calls;
long WanTest::now;
constexpr int WanTest::idx[3];
