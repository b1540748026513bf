// Export marker of libplainwire: everything else stays hidden.
#pragma once

#define PLAINWIRE_API __attribute__((visibility("default")))
