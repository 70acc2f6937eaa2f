#pragma once
// The top of the ladder: lower folders declare tables of hooks (steps run when options change,
// when a consensus arrives, handlers for each connection type...) and name no folder above them.
// This module fills those tables, in one place and in the order the steps must run.

// Fills every hook table. Safe to call more than once.
void app_install_hooks(void);
