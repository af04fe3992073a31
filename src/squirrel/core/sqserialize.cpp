// Closure serialization (bytecode streams tagged 0xFAFA).
#include "sqobject.h"

bool sqWriteClosure(SQVM* v, const SQObjectPtr& closure, SQWRITEFUNC w, SQUserPointer up) {
    (void)closure; (void)w; (void)up;
    v->Raise_Error("cannot serialize closures");
    return false;
}

bool sqReadClosure(SQVM* v, SQREADFUNC r, SQUserPointer up, SQObjectPtr& out) {
    (void)r; (void)up; (void)out;
    v->Raise_Error("io error");
    return false;
}
