// The engine shared library is compiled with hidden visibility: only what
// an application uses (the data-access components and what their public
// members hand out) is marked for export.
#pragma once

#define QORVEL_API __attribute__((visibility("default")))
