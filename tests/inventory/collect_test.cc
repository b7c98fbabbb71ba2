#include "inventory/collect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

int placeholder_collect_test = 0;
