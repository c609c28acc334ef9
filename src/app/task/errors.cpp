/*
 * Defines the error values that the task code shares, each built once at program start. The
 * dispatcher and failureCode recognise most of them by comparing with these very objects, so an
 * error newly made with the same text is not a substitute.
 */
#include "app/task/errors.hpp"

namespace kivo::task {

// The misspelling is what clients and logs have always seen.
const Error errorFormatNotSupported = Error::New("format not supported");
const Error errorAlreadyCompressed = Error::New("already comporessed");
const Error errorNotCompressed = Error::New("not compressed");
const Error errorNoBackup = Error::New("no backup");

const Error ErrImageChanged = Error::New("the image changed during compression");
const Error ErrReadOnly = Error::New("file is read-only");
const Error ErrNulInOutputDir = Error::New("output folder holds a NUL byte");
const Error ErrImageRemoved = Error::New("the image was removed");
const Error ErrImageMissing = Error::New("the file no longer exists");
const Error ErrOutputFolderMissing = Error::New("the output folder does not exist");
const Error ErrJobCancelled = Error::New("the job was cancelled");
// failureCode has no entry for this one, so it comes out as the general code "failed".
const Error ErrJobUnfinished = Error::New("the compression was cut short");

const Error ErrorCompressFailed = Error::New("COMPRESS_FAILED");
const Error ErrorCompressLarger = Error::New("COMPRESS_LARGER");
const Error ErrorCompressFileFailed = Error::New("COMPRESS_FILE_FAILED");

}  // namespace kivo::task
