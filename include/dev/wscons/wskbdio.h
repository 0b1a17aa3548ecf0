// The keyboard's ioctl commands, shared by the kernel and user programs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/ioctl.h"

constexpr uint32_t KEYBOARD_BELL = ioc_io('W', 1);
