#include "engine/shell/job_params.h"

namespace tessara::shell {

parameter_type CommandParameters;

}  // namespace tessara::shell
