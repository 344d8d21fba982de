// What the media platform library exports.
#pragma once

#define MEDIAWIRE_API __attribute__((visibility("default")))
