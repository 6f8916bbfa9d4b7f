// The file-type table of the media server.
#include "services/upnp/media_mime.h"

#include <string.h>

namespace upnp {

namespace {

// Holds the file-type table and the two ways into it. The indexer turns an extension into a row
// number with findMime and stores that number in the item; mimeEntry turns it back into the row
// when the file is served. The table is constant, so the numbers stay valid for the life of the
// process.
const char VIDEO[] = "object.item.videoItem";
const char AUDIO[] = "object.item.audioItem.musicTrack";
const char IMAGE[] = "object.item.imageItem";

// The row count has to equal MIME_TABLE_SIZE. A surplus row does not compile, but a missing one
// leaves null pointers at the end, which findMime would pass to strlen.
const MimeTableEntry TABLE[MIME_TABLE_SIZE] = {
    {"mpv", VIDEO, "video/x-matroska"},
    {"mkv", VIDEO, "video/x-matroska"},
    {"3gp", VIDEO, "video/3gpp"},
    {"3g2", VIDEO, "video/3gpp2"},
    {"avi", VIDEO, "video/x-msvideo"},
    {"uvh", VIDEO, "video/vnd.dece.hd"},
    {"uvm", VIDEO, "video/vnd.dece.mobile"},
    {"uvu", VIDEO, "video/vnd.uvvu.mp4"},
    {"uvp", VIDEO, "video/vnd.dece.pd"},
    {"uvs", VIDEO, "video/vnd.dece.sd"},
    {"uvv", VIDEO, "video/vnd.dece.video"},
    {"fvt", VIDEO, "video/vnd.fvt"},
    {"f4v", VIDEO, "video/x-f4v"},
    {"flv", VIDEO, "video/x-flv"},
    {"fli", VIDEO, "video/x-fli"},
    {"h261", VIDEO, "video/h261"},
    {"h263", VIDEO, "video/h263"},
    {"h264", VIDEO, "video/h264"},
    {"jpm", VIDEO, "video/jpm"},
    {"jpgv", VIDEO, "video/jpeg"},
    {"m4v", VIDEO, "video/x-m4v"},
    {"asf", VIDEO, "video/x-ms-asf"},
    {"pyv", VIDEO, "video/vnd.ms-playready.media.pyv"},
    {"wm", VIDEO, "video/x-ms-wm"},
    {"wmx", VIDEO, "video/x-ms-wmx"},
    {"wmv", VIDEO, "video/x-ms-wmv"},
    {"wvx", VIDEO, "video/x-ms-wvx"},
    {"mj2", VIDEO, "video/mj2"},
    {"ts", VIDEO, "video/mp2t"},
    {"mxu", VIDEO, "video/vnd.mpegurl"},
    {"mpeg", VIDEO, "video/mpeg"},
    {"mp4", VIDEO, "video/mp4"},
    {"ogv", VIDEO, "video/ogg"},
    {"webm", VIDEO, "video/webm"},
    {"qt", VIDEO, "video/quicktime"},
    {"mov", VIDEO, "video/quicktime"},
    {"movie", VIDEO, "video/x-sgi-movie"},
    {"viv", VIDEO, "video/vnd.vivo"},
    {"mp3", AUDIO, "audio/mpeg"},
    {"wav", AUDIO, "audio/x-wav"},
    {"oga", AUDIO, "audio/ogg"},
    {"mp4a", AUDIO, "audio/mp4"},
    {"mpga", AUDIO, "audio/mpeg"},
    {"wma", AUDIO, "audio/x-ms-wma"},
    {"rip", AUDIO, "audio/vnd.rip"},
    {"apng", IMAGE, "image/apng"},
    {"avif", IMAGE, "image/avif"},
    {"gif", IMAGE, "image/gif"},
    {"jpg", IMAGE, "image/jpeg"},
    {"jpeg", IMAGE, "image/jpeg"},
    {"jfif", IMAGE, "image/jpeg"},
    {"pjpeg", IMAGE, "image/jpeg"},
    {"pjp", IMAGE, "image/jpeg"},
    {"png", IMAGE, "image/png"},
    {"svg", IMAGE, "image/svg+xml"},
    {"webp", IMAGE, "image/webp"},
    {"bmp", IMAGE, "image/bmp"},
    {"ico", IMAGE, "image/x-icon"},
    {"cur", IMAGE, "image/x-icon"},
    {"tif", IMAGE, "image/tiff"},
    {"tiff", IMAGE, "image/tiff"},
};

}  // namespace

// The index is not checked, so the -1 of a directory must be sorted out first, as mediaItem does.
const MimeTableEntry& mimeEntry(int index) { return TABLE[index]; }

// Lengths are compared before bytes, so ext needs no terminator and a prefix is no match: wm gives
// row 23, wmv row 25.
int findMime(const char* ext, unsigned len) {
  for (int i = 0; i < MIME_TABLE_SIZE; ++i)
    if (strlen(TABLE[i].extension) == len && memcmp(TABLE[i].extension, ext, len) == 0) return i;
  return -1;
}

}  // namespace upnp
