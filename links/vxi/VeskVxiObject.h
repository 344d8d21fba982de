// The object interface the link gives the interpreter: the object element.
// An object is named by a dotted class id: "vesk" objects are carried out
// by the service offering "Object,<name>" (the "embedded" one by a
// function of the client's embedded-object library), "cc" objects by the
// call handler. The answer is a list of name=value strings; dotted names
// build nested maps of the result. Entries run on the session's
// interpreter thread; the answer comes through the session's object latch.
#pragma once

#include <string>
#include <vector>

#include "ClassSession.h"
#include "VXIobject.h"

class VxiSession;

class CHANBRIDGE_API VeskVxiObject : public VXIobjectInterface {
public:
    explicit VeskVxiObject(VxiSession* session);
    virtual ~VeskVxiObject();

    static VXIint32 VeskGetVersion();
    static const VXIchar* VeskGetImplementationName();
    static VXIobjResult VeskExecute(VXIobjectInterface* self, const VXIMap* properties, const VXIMap* parameters,
                                    VXIValue** result);
    static VXIobjResult VeskValidate(VXIobjectInterface* self, const VXIMap* properties, const VXIMap* parameters);

    // The result map of an answer list (its first entry, the event's name,
    // is not read): false when the answer says the object failed.
    static bool BuildResultMap(const std::vector<std::string>& answer, VXIMap* result, VxiSession* session);

    // How a class id is carried out.
    enum Kind { KIND_ILLEGAL = 0, KIND_EMBEDDED, KIND_SERVICE, KIND_CALL_HANDLER };
    struct ClassId {
        std::string text;      // the class id, "object:get_date" spelled out
        Kind kind = KIND_ILLEGAL;
        std::string word;      // the kind word of the requests
        std::string name;      // the object (the service's capability)
        std::string function;  // of an embedded object
    };
    static ClassId ReadClassId(const std::string& classId);

private:
    static VxiSession* SessionOf(VXIobjectInterface* self);
    static void CallEmbedded(VxiSession* session, const std::string& function, TarnParameters* parameters);

    VxiSession* m_pSession;
};
