// A bring-up console on the colour text screen and the keyboard controller, used until the
// workstation console takes over.
#pragma once

void bringup_cons_attach();
