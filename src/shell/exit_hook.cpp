#include "shell/exit_hook.hpp"

#include "collection/helper_runtime.hpp"

namespace qob::shell {

void run_exit_hook() { collection::terminate_all_helpers(); }

}  // namespace qob::shell
