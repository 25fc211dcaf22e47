// Tile scheduler kernel with its launcher.
#include "vesk_mla/launch/scheduler.h"
