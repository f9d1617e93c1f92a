// Precompiled for every test program: the library header plus GoogleTest and GoogleMock.
#pragma once
#include "pch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
