// The cleaning and fetching tasks the shuffle server queues on its
// background services.
#pragma once

#include "quarn/server/shuffle/blob_cleaner.h"
#include "quarn/server/shuffle/broadcast_var_fetcher.h"
