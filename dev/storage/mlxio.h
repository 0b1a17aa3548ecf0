// The Mylex control device's requests (character major 78, minor the controller's unit):
// what management programs pass to mlxioctl.
#pragma once

#include <cstdint>
#include <cstddef>

struct mlx_usercommand {                   // 36 bytes
    uint32_t mu_datasize;                  // buffer length
    void* mu_buf;                          // user buffer
    int32_t mu_bufptr;                     // mailbox offset taking the buffer's bus address
    uint32_t mu_bufdir;                    // 0x1 data to the user, 0x2 from the user
    uint16_t mu_status;                    // out
    uint8_t mu_command[16];                // mailbox bytes
    uint8_t mu_pad[2];
};
static_assert(sizeof(mlx_usercommand) == 36 && offsetof(mlx_usercommand, mu_command) == 18);
constexpr uint32_t MU_XFER_IN = 0x1, MU_XFER_OUT = 0x2;

struct mlx_pause {                         // 12 bytes
    uint32_t mp_which;                     // channel mask
    int32_t mp_when;                       // delay, seconds
    int32_t mp_howlong;                    // duration, seconds
};
static_assert(sizeof(mlx_pause) == 12);

struct mlx_rebuild_request {               // 12 bytes
    int32_t rr_channel;
    int32_t rr_target;
    int32_t rr_status;                     // out
};
static_assert(sizeof(mlx_rebuild_request) == 12);

struct mlx_rebuild_status {                // 12 bytes: the controller's three words
    uint32_t rs_code;
    uint32_t rs_size;
    uint32_t rs_remaining;
};
static_assert(sizeof(mlx_rebuild_status) == 12);

constexpr uint32_t MLX_RESCAN_DRIVES = 0x20004d00;
constexpr uint32_t MLX_PAUSE_CHANNEL = 0x800c4d01;
constexpr uint32_t MLX_COMMAND = 0xc0244d02;
constexpr uint32_t MLX_REBUILDASYNC = 0xc00c4d03;
constexpr uint32_t MLX_REBUILDSTAT = 0x400c4d04;
constexpr uint32_t MLX_GET_SYSDRIVE = 0xc0044d05;
constexpr uint32_t MLXD_STATUS = 0x40044d64;
constexpr uint32_t MLXD_CHECKASYNC = 0x40044d65;
constexpr uint32_t MLXD_DETACH = 0x80044d66;
