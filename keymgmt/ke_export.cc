// libvyqext is the static core linked whole; the Ke functions are the only
// symbols with default visibility.
#include "keymgmt/ke_api.h"
