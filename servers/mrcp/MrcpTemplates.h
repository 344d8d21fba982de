// The reply and event templates of both protocol versions ("$$$NAME$$$"
// placeholders; "$%#LEN$%^$" is the version 2 length field).
#pragma once

namespace mrcp_text {

// ---- Version 1 (RTSP) ----
inline const char* const kSynthSetup =
    "RTSP/1.0 200 OK\r\nCSeq: $$$SEQ$$$\r\nSession: $$$SESS$$$\r\nTransport: RTP/AVP;unicast;client_port=$$$PORTS$$$"
    "\r\nContent-Length: $$$CLEN$$$\r\nContent-Type: application/sdp\r\n\r\nv=0\r\no=- $$$SESS$$$ $$$SESS$$$ IN IP4 "
    "$$$HOST$$$\r\ns=VESK Media server 1.0 \r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\nm=audio $$$PORT$$$ RTP/AVP 0\r\n"
    "a=rtpmap: 0 pcmu/8000\r\n\r\n";
// The first blank line ends the headers, so the two CRLF pairs after it belong to the body and
// count in CLEN. PAYLOAD stands in the m=, rtpmap and fmtp lines and has to get the same number in
// each.
inline const char* const kRecogSetup =
    "RTSP/1.0 200 OK\r\nCSeq: $$$SEQ$$$\r\nSession: $$$SESS$$$\r\nTransport: RTP/AVP;unicast;destination=$$$HOST$$$;"
    "server_port=$$$PORTS$$$;mode=RECORD\r\nContent-Length: $$$CLEN$$$\r\nContent-Type: application/sdp\r\n\r\n\r\n"
    "v=0\r\no=- $$$SESS$$$ $$$SESS$$$ IN IP4 $$$HOST$$$\r\ns=VESK Media server 1.0 \r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
    "m=audio $$$PORT$$$ RTP/AVP 0 $$$PAYLOAD$$$\r\na=rtpmap: 0 pcmu/8000\r\na=rtpmap: $$$PAYLOAD$$$ "
    "telephone-event/8000\r\na=fmtp: $$$PAYLOAD$$$ 0-15\r\n\r\n";
inline const char* const kTeardown = "RTSP/1.0 200 OK\r\nCSeq: $$$SEQ$$$\r\nSession: $$$SESS$$$\r\n\r\n";
inline const char* const kDescribe =
    "RTSP/1.0 200 OK\r\nCSeq: $$$SEQ$$$\r\nContent-Length: $$$CLEN$$$\r\nContent-Type: application/sdp\r\n\r\nv=0\r\n"
    "o=- 0 0 IN IP4 0.0.0.0 \r\ns=VESK Media server 1.0 \r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\nm=audio 0 RTP/AVP 0\r\n"
    "a=rtpmap: 0 pcmu/8000\r\n\r\n";
// The CSeq comes from SERV_SEQ here, while the 200 replies above take theirs from SEQ.
inline const char* const kRtspError = "RTSP/1.0 $$$CODE$$$ $$$DESCR$$$\r\nCSeq: $$$SERV_SEQ$$$\r\nSession: $$$SESS$$$\r\n\r\n";

// Adjacent literals join, so each use yields one string: RTSP headers, blank line, MRCP message.
// CLEN covers just the MRCP message.
#define MRCP_V1_REPLY_HEAD \
    "RTSP/1.0 200 OK\r\nCSeq: $$$SEQ$$$\r\nSession: $$$SESS$$$\r\nContent-Type: application/mrcp\r\nContent-Length: $$$CLEN$$$\r\n\r\n"
// An event is a request from the server, so its CSeq is SERV_SEQ and not an echo of the client's
// number.
#define MRCP_V1_EVENT_HEAD                                                                                \
    "ANNOUNCE rtsp://$$$SERV$$$/synthesizer RTSP/1.0\r\nCSeq: $$$SERV_SEQ$$$\r\nSession: $$$SESS$$$\r\n" \
    "Content-Type: application/mrcp\r\nContent-Length: $$$CLEN$$$\r\n\r\n"
// The version 2 length counts the whole message, its own digits included, so it can be worked out
// only after the other placeholders are filled. With 98 other bytes two digits would make 100,
// which needs three, so the field is 101.
#define MRCP_V2_HEAD "MRCP/2.0 $%#LEN$%^$ "

// Index 0 version 1, index 1 version 2.
inline const char* const kInProgress[2] = {MRCP_V1_REPLY_HEAD "MRCP/1.0 $$$MRCPSEQ$$$ 200 IN-PROGRESS\r\n\r\n",
                                           MRCP_V2_HEAD "$$$MRCPSEQ$$$ 200 IN-PROGRESS\r\nChannel-Identifier: $$$SESS$$$\r\n\r\n"};
inline const char* const kPending[2] = {MRCP_V1_REPLY_HEAD "MRCP/1.0 $$$MRCPSEQ$$$ 200 PENDING\r\n\r\n",
                                        MRCP_V2_HEAD "$$$MRCPSEQ$$$ 200 PENDING\r\nChannel-Identifier: $$$SESS$$$\r\n\r\n"};
inline const char* const kSpeakComplete[2] = {
    MRCP_V1_EVENT_HEAD "SPEAK-COMPLETE $$$MRCPSEQ$$$ COMPLETE MRCP/1.0\r\nCompletion-Cause:$$$SRES$$$\r\n\r\n",
    MRCP_V2_HEAD "SPEAK-COMPLETE $$$MRCPSEQ$$$ COMPLETE\r\nChannel-Identifier: $$$SESS$$$\r\nCompletion-Cause:$$$SRES$$$\r\n\r\n"};
// ACTREQ is a whole header line here and has to bring its own CRLF. When it is empty, the CRLF
// after it becomes the blank line that ends the headers.
inline const char* const kStop[2] = {
    MRCP_V1_REPLY_HEAD "MRCP/1.0 $$$MRCPSEQ$$$ 200 COMPLETE\r\n$$$ACTREQ$$$\r\n",
    MRCP_V2_HEAD "$$$MRCPSEQ$$$ 200 COMPLETE\r\nChannel-Identifier: $$$SESS$$$\r\n$$$ACTREQ$$$\r\n"};
// ACTREQ is only the list value here, unlike in kStop, because the template has the header name.
inline const char* const kPauseResume[2] = {
    MRCP_V1_REPLY_HEAD "MRCP/1.0 $$$MRCPSEQ$$$ $$$MRCPRES$$$\r\nActive-Request-Id-List:$$$ACTREQ$$$\r\n\r\n",
    MRCP_V2_HEAD "$$$MRCPSEQ$$$ $$$MRCPRES$$$\r\nChannel-Identifier: $$$SESS$$$\r\nActive-Request-Id-List:$$$ACTREQ$$$\r\n\r\n"};
// PARMRES stands for complete header lines, each with its CRLF, or for nothing.
inline const char* const kParams[2] = {
    MRCP_V1_REPLY_HEAD "MRCP/1.0 $$$MRCPSEQ$$$ $$$MRCPRES$$$\r\n$$$PARMRES$$$\r\n",
    MRCP_V2_HEAD "$$$MRCPSEQ$$$ $$$MRCPRES$$$\r\nChannel-Identifier: $$$SESS$$$\r\n$$$PARMRES$$$\r\n"};
inline const char* const kDefineGrammar[2] = {
    MRCP_V1_REPLY_HEAD "MRCP/1.0 $$$MRCPSEQ$$$ 200 COMPLETE\r\nCompletion-Cause: $$$CCAUSE$$$\r\n\r\n",
    MRCP_V2_HEAD "$$$MRCPSEQ$$$ 200 COMPLETE\r\nChannel-Identifier: $$$SESS$$$\r\nCompletion-Cause: $$$CCAUSE$$$\r\n\r\n"};
// The same text as kInProgress, but a separate copy: a change to one does not reach the other.
inline const char* const kRecognize[2] = {
    MRCP_V1_REPLY_HEAD "MRCP/1.0 $$$MRCPSEQ$$$ 200 IN-PROGRESS\r\n\r\n",
    MRCP_V2_HEAD "$$$MRCPSEQ$$$ 200 IN-PROGRESS\r\nChannel-Identifier: $$$SESS$$$\r\n\r\n"};
inline const char* const kStartTimers[2] = {
    MRCP_V1_REPLY_HEAD "MRCP/1.0 $$$MRCPSEQ$$$ 200 COMPLETE\r\n\r\n",
    MRCP_V2_HEAD "$$$MRCPSEQ$$$ 200 COMPLETE\r\nChannel-Identifier: $$$SESS$$$\r\n\r\n"};
// The event has a different name in each version. Its state is IN-PROGRESS because the recognition
// goes on until RECOGNITION-COMPLETE.
inline const char* const kStartOfInput[2] = {
    MRCP_V1_EVENT_HEAD "START-OF-SPEECH $$$MRCPSEQ$$$ IN-PROGRESS MRCP/1.0\r\n\r\n",
    MRCP_V2_HEAD "START-OF-INPUT $$$MRCPSEQ$$$ IN-PROGRESS\r\nChannel-Identifier: $$$SESS$$$\r\n\r\n"};
// Two lengths nest in version 1: RLEN covers the result, CLEN the MRCP headers and the result, so
// RLEN and REC_RES go in first. The headers end in a single CRLF, so the blank line has to come
// with REC_RES.
inline const char* const kRecognitionComplete[2] = {
    MRCP_V1_EVENT_HEAD "RECOGNITION-COMPLETE $$$MRCPSEQ$$$ COMPLETE MRCP/1.0\r\nCompletion-Cause: $$$REC_CODE$$$\r\n"
                       "Content-Type:application/x-nlsml\r\nContent-Length: $$$RLEN$$$\r\n$$$REC_RES$$$",
    MRCP_V2_HEAD "RECOGNITION-COMPLETE $$$MRCPSEQ$$$ COMPLETE\r\nChannel-Identifier: $$$SESS$$$\r\nCompletion-Cause: "
                 "$$$REC_CODE$$$\r\nContent-Type:application/x-nlsml\r\nContent-Length: $$$RLEN$$$\r\n$$$REC_RES$$$"};
inline const char* const kV2Error = MRCP_V2_HEAD "$$$MRCPSEQ$$$ $$$CODE$$$ COMPLETE\r\nChannel-Identifier: $$$SESS$$$\r\n\r\n";

#undef MRCP_V1_REPLY_HEAD
#undef MRCP_V1_EVENT_HEAD
#undef MRCP_V2_HEAD

// The error replies.
inline const char* ErrorText(int code) {
    switch (code) {
        case 401: return "Method Not Allowed";
        case 402: return "Not Valid";
        case 405: return "Session Not Found";
        case 406: return "Mandatory Parameter Missing";
        case 408: return "Parse Error";
        case 450: return "Not Implemented";
        case 454: return "Session Not Found";
        case 457: return "Session Unavailable";
        case 461: return "Unsupported Transport";
        // An unlisted code such as 500 still gets a text, so the result is never null.
        default: return "Error";
    }
}

}  // namespace mrcp_text
