/*
 * The module interface: a native module is a shared library exporting
 *
 *     extern "C" SQRESULT sqmodule_load(HSQUIRRELVM v, HSQAPI api);
 *
 * The host calls it with its VM and a table of the 165 API entry points below, in
 * this exact order (slots 0-144 the VM's API, 145-164 the standard library's).
 * Each field is the function name without its sq_ or sqstd_ prefix (sq_typeof is
 * typeof_, as typeof is a keyword of GNU C++).
 * A module calls Squirrel only through the table, so it needs no Squirrel library
 * of its own and works on the host's VM directly. A result of zero or more means
 * success.
 */
#ifndef _SQMODULE_H_
#define _SQMODULE_H_

#include <squirrel.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The number of function-pointer fields in sq_api. The size checks below compare the struct
   against this count, so adding or removing a field without changing this value stops the build.
   On a target with 8-byte function pointers, the table is 165 × 8 = 1320 bytes. */
#define SQMODULE_API_SLOTS 165

/* A module reaches each function by its position in this struct, so the field order is the binary
   contract between host and module. Inserting, removing or reordering a field shifts every later
   slot, and a module built against the old layout then calls the wrong function with the wrong
   arguments. Slot n sits at byte offset n × sizeof(function pointer): with 8-byte pointers, slot
   145 (printcallstack) is at 1160. Not every function declared in squirrel.h or the sqstd headers
   has a slot. For example, sq_getstringandsize, sq_tailcall, sq_arrayreserve, sq_checkinterrupt
   and sqstd_loadfilehandle cannot be reached through this table. */
typedef struct tagSQAPI {
    /*   0 */ HSQUIRRELVM (*open)(SQInteger initialstacksize);
    /*   1 */ HSQUIRRELVM (*newthread)(HSQUIRRELVM friendvm, SQInteger initialstacksize);
    /*   2 */ void (*seterrorhandler)(HSQUIRRELVM v);
    /*   3 */ void (*close)(HSQUIRRELVM v);
    /*   4 */ void (*setforeignptr)(HSQUIRRELVM v, SQUserPointer p);
    /*   5 */ SQUserPointer (*getforeignptr)(HSQUIRRELVM v);
    /*   6 */ void (*setprintfunc)(HSQUIRRELVM v, SQPRINTFUNCTION printfunc, SQPRINTFUNCTION errfunc);
    /*   7 */ SQPRINTFUNCTION (*getprintfunc)(HSQUIRRELVM v);
    /*   8 */ SQRESULT (*suspendvm)(HSQUIRRELVM v);
    /*   9 */ SQRESULT (*wakeupvm)(HSQUIRRELVM v, SQBool resumedret, SQBool retval, SQBool raiseerror, SQBool throwerror);
    /*  10 */ SQInteger (*getvmstate)(HSQUIRRELVM v);
    /*  11 */ SQRESULT (*compile)(HSQUIRRELVM v, SQLEXREADFUNC read, SQUserPointer p, const SQChar* sourcename, SQBool raiseerror);
    /*  12 */ SQRESULT (*compilebuffer)(HSQUIRRELVM v, const SQChar* s, SQInteger size, const SQChar* sourcename, SQBool raiseerror);
    /*  13 */ void (*enabledebuginfo)(HSQUIRRELVM v, SQBool enable);
    /*  14 */ void (*notifyallexceptions)(HSQUIRRELVM v, SQBool enable);
    /*  15 */ void (*setcompilererrorhandler)(HSQUIRRELVM v, SQCOMPILERERROR f);
    /*  16 */ void (*push)(HSQUIRRELVM v, SQInteger idx);
    /*  17 */ void (*pop)(HSQUIRRELVM v, SQInteger nelemstopop);
    /*  18 */ void (*poptop)(HSQUIRRELVM v);
    /*  19 */ void (*remove)(HSQUIRRELVM v, SQInteger idx);
    /*  20 */ SQInteger (*gettop)(HSQUIRRELVM v);
    /*  21 */ void (*settop)(HSQUIRRELVM v, SQInteger newtop);
    /*  22 */ SQRESULT (*reservestack)(HSQUIRRELVM v, SQInteger nsize);
    /*  23 */ SQInteger (*cmp)(HSQUIRRELVM v);
    /*  24 */ void (*move)(HSQUIRRELVM dest, HSQUIRRELVM src, SQInteger idx);
    /*  25 */ SQUserPointer (*newuserdata)(HSQUIRRELVM v, SQUnsignedInteger size);
    /*  26 */ void (*newtable)(HSQUIRRELVM v);
    /*  27 */ void (*newarray)(HSQUIRRELVM v, SQInteger size);
    /*  28 */ void (*newclosure)(HSQUIRRELVM v, SQFUNCTION func, SQUnsignedInteger nfreevars);
    /*  29 */ SQRESULT (*setparamscheck)(HSQUIRRELVM v, SQInteger nparamscheck, const SQChar* typemask);
    /*  30 */ SQRESULT (*bindenv)(HSQUIRRELVM v, SQInteger idx);
    /*  31 */ void (*pushstring)(HSQUIRRELVM v, const SQChar* s, SQInteger len);
    /*  32 */ void (*pushfloat)(HSQUIRRELVM v, SQFloat f);
    /*  33 */ void (*pushinteger)(HSQUIRRELVM v, SQInteger n);
    /*  34 */ void (*pushbool)(HSQUIRRELVM v, SQBool b);
    /*  35 */ void (*pushuserpointer)(HSQUIRRELVM v, SQUserPointer p);
    /*  36 */ void (*pushnull)(HSQUIRRELVM v);
    /*  37 */ SQObjectType (*gettype)(HSQUIRRELVM v, SQInteger idx);
    /*  38 */ SQInteger (*getsize)(HSQUIRRELVM v, SQInteger idx);
    /*  39 */ SQRESULT (*getbase)(HSQUIRRELVM v, SQInteger idx);
    /*  40 */ SQBool (*instanceof)(HSQUIRRELVM v);
    /*  41 */ SQRESULT (*tostring)(HSQUIRRELVM v, SQInteger idx);
    /*  42 */ void (*tobool)(HSQUIRRELVM v, SQInteger idx, SQBool* b);
    /*  43 */ SQRESULT (*getstring)(HSQUIRRELVM v, SQInteger idx, const SQChar** c);
    /*  44 */ SQRESULT (*getinteger)(HSQUIRRELVM v, SQInteger idx, SQInteger* i);
    /*  45 */ SQRESULT (*getfloat)(HSQUIRRELVM v, SQInteger idx, SQFloat* f);
    /*  46 */ SQRESULT (*getbool)(HSQUIRRELVM v, SQInteger idx, SQBool* b);
    /*  47 */ SQRESULT (*getthread)(HSQUIRRELVM v, SQInteger idx, HSQUIRRELVM* thread);
    /*  48 */ SQRESULT (*getuserpointer)(HSQUIRRELVM v, SQInteger idx, SQUserPointer* p);
    /*  49 */ SQRESULT (*getuserdata)(HSQUIRRELVM v, SQInteger idx, SQUserPointer* p, SQUserPointer* typetag);
    /*  50 */ SQRESULT (*settypetag)(HSQUIRRELVM v, SQInteger idx, SQUserPointer typetag);
    /*  51 */ SQRESULT (*gettypetag)(HSQUIRRELVM v, SQInteger idx, SQUserPointer* typetag);
    /*  52 */ void (*setreleasehook)(HSQUIRRELVM v, SQInteger idx, SQRELEASEHOOK hook);
    /*  53 */ SQChar* (*getscratchpad)(HSQUIRRELVM v, SQInteger minsize);
    /*  54 */ SQRESULT (*getclosureinfo)(HSQUIRRELVM v, SQInteger idx, SQInteger* nparams, SQInteger* nfreevars);
    /*  55 */ SQRESULT (*setnativeclosurename)(HSQUIRRELVM v, SQInteger idx, const SQChar* name);
    /*  56 */ SQRESULT (*setinstanceup)(HSQUIRRELVM v, SQInteger idx, SQUserPointer p);
    /*  57 */ SQRESULT (*getinstanceup)(HSQUIRRELVM v, SQInteger idx, SQUserPointer* p, SQUserPointer typetag, SQBool throwerror);
    /*  58 */ SQRESULT (*setclassudsize)(HSQUIRRELVM v, SQInteger idx, SQInteger udsize);
    /*  59 */ SQRESULT (*newclass)(HSQUIRRELVM v, SQBool hasbase);
    /*  60 */ SQRESULT (*createinstance)(HSQUIRRELVM v, SQInteger idx);
    /*  61 */ SQRESULT (*setattributes)(HSQUIRRELVM v, SQInteger idx);
    /*  62 */ SQRESULT (*getattributes)(HSQUIRRELVM v, SQInteger idx);
    /*  63 */ SQRESULT (*getclass)(HSQUIRRELVM v, SQInteger idx);
    /*  64 */ void (*weakref)(HSQUIRRELVM v, SQInteger idx);
    /*  65 */ SQRESULT (*getdefaultdelegate)(HSQUIRRELVM v, SQObjectType t);
    /*  66 */ void (*pushroottable)(HSQUIRRELVM v);
    /*  67 */ void (*pushregistrytable)(HSQUIRRELVM v);
    /*  68 */ void (*pushconsttable)(HSQUIRRELVM v);
    /*  69 */ SQRESULT (*setroottable)(HSQUIRRELVM v);
    /*  70 */ SQRESULT (*setconsttable)(HSQUIRRELVM v);
    /*  71 */ SQRESULT (*newslot)(HSQUIRRELVM v, SQInteger idx, SQBool bstatic);
    /*  72 */ SQRESULT (*deleteslot)(HSQUIRRELVM v, SQInteger idx, SQBool pushval);
    /*  73 */ SQRESULT (*set)(HSQUIRRELVM v, SQInteger idx);
    /*  74 */ SQRESULT (*get)(HSQUIRRELVM v, SQInteger idx);
    /*  75 */ SQRESULT (*rawget)(HSQUIRRELVM v, SQInteger idx);
    /*  76 */ SQRESULT (*rawset)(HSQUIRRELVM v, SQInteger idx);
    /*  77 */ SQRESULT (*rawdeleteslot)(HSQUIRRELVM v, SQInteger idx, SQBool pushval);
    /*  78 */ SQRESULT (*arrayappend)(HSQUIRRELVM v, SQInteger idx);
    /*  79 */ SQRESULT (*arraypop)(HSQUIRRELVM v, SQInteger idx, SQBool pushval);
    /*  80 */ SQRESULT (*arrayresize)(HSQUIRRELVM v, SQInteger idx, SQInteger newsize);
    /*  81 */ SQRESULT (*arrayreverse)(HSQUIRRELVM v, SQInteger idx);
    /*  82 */ SQRESULT (*arrayremove)(HSQUIRRELVM v, SQInteger idx, SQInteger itemidx);
    /*  83 */ SQRESULT (*arrayinsert)(HSQUIRRELVM v, SQInteger idx, SQInteger destpos);
    /*  84 */ SQRESULT (*setdelegate)(HSQUIRRELVM v, SQInteger idx);
    /*  85 */ SQRESULT (*getdelegate)(HSQUIRRELVM v, SQInteger idx);
    /*  86 */ SQRESULT (*clone)(HSQUIRRELVM v, SQInteger idx);
    /*  87 */ SQRESULT (*setfreevariable)(HSQUIRRELVM v, SQInteger idx, SQUnsignedInteger nval);
    /*  88 */ SQRESULT (*next)(HSQUIRRELVM v, SQInteger idx);
    /*  89 */ SQRESULT (*getweakrefval)(HSQUIRRELVM v, SQInteger idx);
    /*  90 */ SQRESULT (*clear)(HSQUIRRELVM v, SQInteger idx);
    /*  91 */ SQRESULT (*call)(HSQUIRRELVM v, SQInteger params, SQBool retval, SQBool raiseerror);
    /*  92 */ SQRESULT (*resume)(HSQUIRRELVM v, SQBool retval, SQBool raiseerror);
    /*  93 */ const SQChar* (*getlocal)(HSQUIRRELVM v, SQUnsignedInteger level, SQUnsignedInteger idx);
    /*  94 */ const SQChar* (*getfreevariable)(HSQUIRRELVM v, SQInteger idx, SQUnsignedInteger nval);
    /*  95 */ SQRESULT (*throwerror)(HSQUIRRELVM v, const SQChar* err);
    /*  96 */ void (*reseterror)(HSQUIRRELVM v);
    /*  97 */ void (*getlasterror)(HSQUIRRELVM v);
    /*  98 */ SQRESULT (*getstackobj)(HSQUIRRELVM v, SQInteger idx, HSQOBJECT* po);
    /*  99 */ void (*pushobject)(HSQUIRRELVM v, HSQOBJECT obj);
    /* 100 */ void (*addref)(HSQUIRRELVM v, HSQOBJECT* po);
    /* 101 */ SQBool (*release)(HSQUIRRELVM v, HSQOBJECT* po);
    /* 102 */ void (*resetobject)(HSQOBJECT* po);
    /* 103 */ const SQChar* (*objtostring)(const HSQOBJECT* o);
    /* 104 */ SQBool (*objtobool)(const HSQOBJECT* o);
    /* 105 */ SQInteger (*objtointeger)(const HSQOBJECT* o);
    /* 106 */ SQFloat (*objtofloat)(const HSQOBJECT* o);
    /* 107 */ SQRESULT (*getobjtypetag)(const HSQOBJECT* o, SQUserPointer* typetag);
    /* 108 */ SQInteger (*collectgarbage)(HSQUIRRELVM v);
    /* 109 */ SQRESULT (*writeclosure)(HSQUIRRELVM vm, SQWRITEFUNC writef, SQUserPointer up);
    /* 110 */ SQRESULT (*readclosure)(HSQUIRRELVM vm, SQREADFUNC readf, SQUserPointer up);
    /* 111 */ void* (*malloc)(SQUnsignedInteger size);
    /* 112 */ void* (*realloc)(void* p, SQUnsignedInteger oldsize, SQUnsignedInteger newsize);
    /* 113 */ void (*free)(void* p, SQUnsignedInteger size);
    /* 114 */ SQRESULT (*stackinfos)(HSQUIRRELVM v, SQInteger level, SQStackInfos* si);
    /* 115 */ void (*setdebughook)(HSQUIRRELVM v);
    /* 116 */ void (*setsharedforeignptr)(HSQUIRRELVM v, SQUserPointer p);
    /* 117 */ SQUserPointer (*getsharedforeignptr)(HSQUIRRELVM v);
    /* 118 */ void (*setvmreleasehook)(HSQUIRRELVM v, SQRELEASEHOOK hook);
    /* 119 */ SQRELEASEHOOK (*getvmreleasehook)(HSQUIRRELVM v);
    /* 120 */ void (*setsharedreleasehook)(HSQUIRRELVM v, SQRELEASEHOOK hook);
    /* 121 */ SQRELEASEHOOK (*getsharedreleasehook)(HSQUIRRELVM v);
    /* 122 */ SQPRINTFUNCTION (*geterrorfunc)(HSQUIRRELVM v);
    /* 123 */ SQInteger (*getversion)(void);
    /* 124 */ void (*newtableex)(HSQUIRRELVM v, SQInteger initialcapacity);
    /* 125 */ SQRESULT (*setclosureroot)(HSQUIRRELVM v, SQInteger idx);
    /* 126 */ SQRESULT (*getclosureroot)(HSQUIRRELVM v, SQInteger idx);
    /* 127 */ void (*pushthread)(HSQUIRRELVM v, HSQUIRRELVM thread);
    /* 128 */ SQRESULT (*typeof_)(HSQUIRRELVM v, SQInteger idx);
    /* 129 */ SQHash (*gethash)(HSQUIRRELVM v, SQInteger idx);
    /* 130 */ SQRELEASEHOOK (*getreleasehook)(HSQUIRRELVM v, SQInteger idx);
    /* 131 */ SQRESULT (*getfunctioninfo)(HSQUIRRELVM v, SQInteger level, SQFunctionInfo* fi);
    /* 132 */ SQRESULT (*getclosurename)(HSQUIRRELVM v, SQInteger idx);
    /* 133 */ SQRESULT (*getmemberhandle)(HSQUIRRELVM v, SQInteger idx, HSQMEMBERHANDLE* handle);
    /* 134 */ SQRESULT (*getbyhandle)(HSQUIRRELVM v, SQInteger idx, const HSQMEMBERHANDLE* handle);
    /* 135 */ SQRESULT (*setbyhandle)(HSQUIRRELVM v, SQInteger idx, const HSQMEMBERHANDLE* handle);
    /* 136 */ SQRESULT (*newmember)(HSQUIRRELVM v, SQInteger idx, SQBool bstatic);
    /* 137 */ SQRESULT (*rawnewmember)(HSQUIRRELVM v, SQInteger idx, SQBool bstatic);
    /* 138 */ SQRESULT (*getcallee)(HSQUIRRELVM v);
    /* 139 */ SQRESULT (*throwobject)(HSQUIRRELVM v);
    /* 140 */ SQUnsignedInteger (*getrefcount)(HSQUIRRELVM v, HSQOBJECT* po);
    /* 141 */ SQUserPointer (*objtouserpointer)(const HSQOBJECT* o);
    /* 142 */ SQUnsignedInteger (*getvmrefcount)(HSQUIRRELVM v, const HSQOBJECT* po);
    /* 143 */ SQRESULT (*resurrectunreachable)(HSQUIRRELVM v);
    /* 144 */ void (*setnativedebughook)(HSQUIRRELVM v, SQDEBUGHOOK hook);
    /* 145 */ void (*printcallstack)(HSQUIRRELVM v);
    /* 146 */ SQRESULT (*throwerrorf)(HSQUIRRELVM v, const SQChar* err, ...);
    /* 147 */ SQUserPointer (*createblob)(HSQUIRRELVM v, SQInteger size);
    /* 148 */ SQRESULT (*getblob)(HSQUIRRELVM v, SQInteger idx, SQUserPointer* ptr);
    /* 149 */ SQInteger (*getblobsize)(HSQUIRRELVM v, SQInteger idx);
    /* 150 */ SQFILE (*fopen)(const SQChar* filename, const SQChar* mode);
    /* 151 */ SQInteger (*fread)(SQUserPointer buffer, SQInteger size, SQInteger count, SQFILE file);
    /* 152 */ SQInteger (*fwrite)(const SQUserPointer buffer, SQInteger size, SQInteger count, SQFILE file);
    /* 153 */ SQInteger (*fseek)(SQFILE file, SQInteger offset, SQInteger origin);
    /* 154 */ SQInteger (*ftell)(SQFILE file);
    /* 155 */ SQInteger (*fflush)(SQFILE file);
    /* 156 */ SQInteger (*fclose)(SQFILE file);
    /* 157 */ SQInteger (*feof)(SQFILE file);
    /* 158 */ SQRESULT (*createfile)(HSQUIRRELVM v, SQFILE file, SQBool own);
    /* 159 */ SQRESULT (*getfile)(HSQUIRRELVM v, SQInteger idx, SQFILE* file);
    /* 160 */ SQRESULT (*loadfile)(HSQUIRRELVM v, const SQChar* filename, SQBool printerror);
    /* 161 */ SQRESULT (*dofile)(HSQUIRRELVM v, const SQChar* filename, SQBool retval, SQBool printerror);
    /* 162 */ SQRESULT (*writeclosuretofile)(HSQUIRRELVM v, const SQChar* filename);
    /* 163 */ SQRESULT (*format)(HSQUIRRELVM v, SQInteger nformatstringidx, SQInteger* outlen, SQChar** output);
    /* 164 */ void (*pushstringf)(HSQUIRRELVM v, const SQChar* s, ...);
} sq_api;

/* This is the type of the second argument to sqmodule_load. A module calls through it by field
   name, as api->pushinteger(v, 1) or api->throwerror(v, "bad argument"). Because it is a pointer,
   every call reads the slot from the table the host passed, not from a copy. The variadic slots
   throwerrorf and pushstringf take their printf-style arguments through the pointer just as a
   direct call would. */
typedef sq_api* HSQAPI;

#ifdef __cplusplus
} /*extern "C"*/
#endif

#if defined(__cplusplus)
/* In C++, this checks that sq_api holds exactly 165 pointer-sized fields with no padding between
   them. It uses void (*)(void) as the representative function-pointer size. It fails when a field
   is added or dropped without updating SQMODULE_API_SLOTS, or when a field is not a function
   pointer of that size. The check sits outside the extern "C" block, but a static_assert
   declaration is valid in either place. */
static_assert(sizeof(sq_api) == SQMODULE_API_SLOTS * sizeof(void (*)(void)), "the module API table has 165 slots");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
/* This is the same check for C11 compilers, which spell it _Static_assert. A C compiler older than
   C11 falls through both branches and gets no size check, so for such a build the layout is
   verified only by a C++ or C11 build of this header. */
_Static_assert(sizeof(sq_api) == SQMODULE_API_SLOTS * sizeof(void (*)(void)), "the module API table has 165 slots");
#endif

#if defined(_WIN32)
/* On Windows, this marks the module's entry point for the DLL's export table, as in: extern "C"
   SQMODULE_EXPORT SQRESULT sqmodule_load(HSQUIRRELVM v, HSQAPI api). The extern "C" keeps the
   exported name unmangled in a C++ module, so the symbol is exactly sqmodule_load. */
#define SQMODULE_EXPORT __declspec(dllexport)
#else
/* Elsewhere, the default-visibility attribute keeps sqmodule_load in the shared library's dynamic
   symbol table. This holds even when the module is compiled with hidden visibility as its default,
   which would otherwise keep the entry point out of that table. The entry point needs the same
   extern "C" there for its name to stay unmangled. */
#define SQMODULE_EXPORT __attribute__((visibility("default")))
#endif

#endif /*_SQMODULE_H_*/
