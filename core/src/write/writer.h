// writer.h - what the creation pipeline and the writer of each output
// format agree on.
//
// A writer takes the gathered inputs in order and the output sink by value,
// writes the whole archive, and hands the sink back: on success the
// MultiVolumeWriter, for the pipeline to commit; on failure the error with
// the volume set, for the pipeline to delete. Inputs it leaves out go to
// the report's `skipped` list; it adds to the progress counters as it goes
// and touches no other report field.
#pragma once

#include <span>

#include "output_volumes.h"
#include "varmo/create.h"
#include "varmo/error.h"
#include "varmo/name_keys.h"
#include "varmo/progress.h"

namespace varmo {

struct WriterFailure {
    ArchiveError error;
    OutputVolumeSet volumes;
};

using WriterResult = Expected<MultiVolumeWriter, WriterFailure>;

using ArchiveWriter = WriterResult (*)(std::span<const InputItem> inputs, MultiVolumeWriter output,
                                       const CreateOptions& options, ProgressContext& progress,
                                       CreateReport& report);

}  // namespace varmo
