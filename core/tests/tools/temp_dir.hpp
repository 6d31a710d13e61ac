// The shared temporary-directory fixture, under the name the engine's tests use.
#pragma once

#include "support/temp_dir.hpp"
