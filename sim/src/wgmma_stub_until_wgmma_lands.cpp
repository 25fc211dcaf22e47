// Temporary: lets the simulator core link before sim/src/wgmma.cpp provides the real definition.
#include "vesk_sim/internal.h"
namespace vesk::sim::internal {
void destroy_wgmma_state(WgmmaState*) {}
}
