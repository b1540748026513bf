// Export marker of the secured classes of libsafewire.
#pragma once

#define SAFEWIRE_API __attribute__((visibility("default")))
