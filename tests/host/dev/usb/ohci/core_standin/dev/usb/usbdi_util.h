// Stands in for the core's request helpers header until the core is built with the kernel:
// the transfer interface compiled here needs nothing from it.
#pragma once
