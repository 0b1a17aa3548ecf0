// The list of terminal emulations and the choice by name.
#include "dev/wscons/wsemul.h"

#include "core/lib/libkern.h"

namespace {
constexpr const wsemul_ops* wsemul_conf[] = {&wsemul_vt100_ops, &wsemul_dumb_ops};
}

const wsemul_ops* wsemul_pick(const char* name) {
    if (name == nullptr) return wsemul_conf[0];
    for (const wsemul_ops* ops : wsemul_conf)
        if (strcmp(name, ops->name) == 0) return ops;
    return nullptr;
}
