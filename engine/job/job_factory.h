// Jobs of the output units (PDF, TIFF, fax) are made through makers those
// units register at program start: the job engine chooses the job by the
// print-to name's scheme without depending on the units that build them.
#pragma once

#include <memory>
#include <string_view>

namespace tessara::job {

class zt_job;

// Makes a job from the option text after "SCHEME://"; null when it cannot.
using job_maker = std::unique_ptr<zt_job> (*)(std::string_view options);

// Registers (or replaces) the maker of a scheme; schemes compare without
// regard to case.
void RegisterJobMaker(std::string_view scheme, job_maker maker);
// The maker of a scheme, null when none is registered.
job_maker FindJobMaker(std::string_view scheme);

}  // namespace tessara::job
