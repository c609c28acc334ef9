// The fixed error values of the task subsystem, made once and compared by identity.
#pragma once

#include "app/util/error.hpp"

namespace kivo::task {

extern const Error errorFormatNotSupported;  // "format not supported"
extern const Error errorAlreadyCompressed;   // "already comporessed"
extern const Error errorNotCompressed;       // "not compressed"
extern const Error errorNoBackup;            // "no backup"

// Why a compression leaves a user's file alone.
extern const Error ErrImageChanged;         // "the image changed during compression"
extern const Error ErrReadOnly;             // "file is read-only"
extern const Error ErrNulInOutputDir;       // "output folder holds a NUL byte"
extern const Error ErrImageRemoved;         // "the image was removed"
extern const Error ErrImageMissing;         // "the file no longer exists"
extern const Error ErrOutputFolderMissing;  // "the output folder does not exist"
extern const Error ErrJobCancelled;         // "the job was cancelled"
extern const Error ErrJobUnfinished;        // "the compression was cut short"

// The codes a compression job reports; clients see nothing more detailed.
extern const Error ErrorCompressFailed;      // "COMPRESS_FAILED"
extern const Error ErrorCompressLarger;      // "COMPRESS_LARGER"
extern const Error ErrorCompressFileFailed;  // "COMPRESS_FILE_FAILED"

}  // namespace kivo::task
