// libpq, loaded when qxm.conf names a database. The program links none of it:
// a session on the files would otherwise load libpq and everything libpq
// needs (TLS, Kerberos, LDAP) at every start, which costs more than the
// rest of a sign-in.
#pragma once
#include <libpq-fe.h>

#include <string>

#define QXM_LIBPQ_FUNCTIONS(X)                                                                                   \
    X(PQclear) X(PQcmdTuples) X(PQconnectPoll) X(PQconnectStartParams) X(PQconninfoFree) X(PQconninfoParse) X(PQdb)                  \
    X(PQenterPipelineMode) X(PQerrorMessage) X(PQexec) X(PQexecParams) X(PQexitPipelineMode) X(PQfinish)         \
    X(PQfreemem) X(PQgetResult) X(PQgetisnull) X(PQgetlength) X(PQgetvalue) X(PQhost) X(PQmakeEmptyPGresult)     \
    X(PQntuples) X(PQpipelineSync) X(PQport) X(PQputCopyData) X(PQputCopyEnd) X(PQreset) X(PQresultErrorField)   \
    X(PQresultStatus) X(PQsendQueryParams) X(PQsetNoticeProcessor) X(PQsocket) X(PQstatus)

struct Libpq {
#define QXM_LIBPQ_POINTER(f) decltype(&::f) f;
    QXM_LIBPQ_FUNCTIONS(QXM_LIBPQ_POINTER)
#undef QXM_LIBPQ_POINTER
};

// The functions, loaded on the first call; null with `error` saying why
// when the library is not there.
const Libpq *libpq(std::string &error);
