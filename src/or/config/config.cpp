/* The option table and the options record: the table and its side tables, the installed record
 * and its installation, and the accessors. */
#define CONFIG_PRIVATE
#include "or/config/config.h"
#include "common/compat.h"
#include "common/compat_libevent.h"
#include "common/compat_threads.h"
#include "common/crypto/crypto.h"
#include "common/files.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"
#include "or/config/config_act.h"
#include "or/config/config_hooks.h"
#include "or/config/config_load.h"
#include "or/config/config_ports.h"
#include "or/config/config_validate.h"
#include "or/config/confparse.h"
#include "or/or.h"
#include "or/config/or_options_st.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>

/* ---- The option table ---- */

/* A row whose member is named like the option, one whose member is named otherwise, and an
 * obsolete name that is accepted and stored nowhere. */
// clang-format off
#define OPT(member, conftype, initvalue) \
    {#member, CONFIG_TYPE_##conftype, offsetof(or_options_t, member), initvalue}
// For a row whose option name differs from its member, such as "Log", which is stored in Logs. The
// type and the member must agree: the engine writes through the offset and has nothing but the
// type to tell it what lies there.
#define OPT_AS(name, conftype, member, initvalue) \
    {name, CONFIG_TYPE_##conftype, offsetof(or_options_t, member), initvalue}
// An obsolete row has offset 0 and no default. The offset names no member here, which is why the
// checks below leave these rows out before they compare offsets.
#define OPT_OBSOLETE(name) {name, CONFIG_TYPE_OBSOLETE, 0, nullptr}
// The null name is what ends a table for a loop that walks it, as in
// apply_testing_network_defaults. The terminator also has the obsolete type, so code that counts
// or compares rows has to test the name first.
#define OPT_END {nullptr, CONFIG_TYPE_OBSOLETE, 0, nullptr}
// clang-format on

/* Names the exit resolver looks up to find out whether its DNS server redirects even names that
 * exist. They must be real, long-lived public names: a server that only answers names that do not
 * exist with a junk address is corrected for by the random-name checks, and a name that does not
 * exist (a reserved one, say) would get that junk answer too and stop exit service for nothing. */
#define SERVER_DNS_TEST_ADDRESSES "www.wikipedia.org,www.debian.org,www.kernel.org,www.ietf.org"

/* The order matters: a key that names no row is taken for the first row it begins, options are
 * dumped and listed in this order. */
constexpr config_var_t option_vars_[N_OPTION_VARS + 1] = {
    OPT(AccountingMax, MEMUNIT, "0 bytes"),
    OPT_AS("AccountingRule", STRING, AccountingRule_option, "max"),
    OPT(AccountingStart, STRING, nullptr),
    OPT(Address, STRING, nullptr),
    OPT(AllowDotExit, BOOL, "0"),
    OPT(AllowInvalidNodes, CSV, "middle,rendezvous"),
    OPT(AllowNonRFC953Hostnames, BOOL, "0"),
    OPT(AllowSingleHopCircuits, BOOL, "0"),
    OPT(AllowSingleHopExits, BOOL, "0"),
    OPT(AlternateBridgeAuthority, LINELIST, nullptr),
    OPT(AlternateDirAuthority, LINELIST, nullptr),
    OPT_OBSOLETE("AlternateHSAuthority"),
    OPT(AssumeReachable, BOOL, "0"),
    OPT_OBSOLETE("AuthDirBadDir"),
    OPT_OBSOLETE("AuthDirBadDirCCs"),
    OPT(AuthDirBadExit, LINELIST, nullptr),
    OPT(AuthDirBadExitCCs, CSV, ""),
    OPT(AuthDirInvalid, LINELIST, nullptr),
    OPT(AuthDirInvalidCCs, CSV, ""),
    OPT(AuthDirFastGuarantee, MEMUNIT, "100 KB"),
    OPT(AuthDirGuardBWGuarantee, MEMUNIT, "2 MB"),
    OPT(AuthDirPinKeys, BOOL, "0"),
    OPT(AuthDirReject, LINELIST, nullptr),
    OPT(AuthDirRejectCCs, CSV, ""),
    OPT_OBSOLETE("AuthDirRejectUnlisted"),
    OPT_OBSOLETE("AuthDirListBadDirs"),
    OPT(AuthDirListBadExits, BOOL, "0"),
    OPT(AuthDirMaxServersPerAddr, UINT, "2"),
    OPT(AuthDirMaxServersPerAuthAddr, UINT, "5"),
    OPT(AuthDirHasIPv6Connectivity, BOOL, "0"),
    OPT_AS("AuthoritativeDirectory", BOOL, AuthoritativeDir, "0"),
    OPT(AutomapHostsOnResolve, BOOL, "0"),
    OPT(AutomapHostsSuffixes, CSV, ".onion,.exit"),
    OPT(AvoidDiskWrites, BOOL, "0"),
    OPT(BandwidthBurst, MEMUNIT, "1 GB"),
    OPT(BandwidthRate, MEMUNIT, "1 GB"),
    OPT(BridgeAuthoritativeDir, BOOL, "0"),
    OPT_AS("Bridge", LINELIST, Bridges, nullptr),
    OPT(BridgePassword, STRING, nullptr),
    OPT(BridgeRecordUsageByCountry, BOOL, "1"),
    OPT(BridgeRelay, BOOL, "0"),
    OPT(CellStatistics, BOOL, "0"),
    OPT(LearnCircuitBuildTimeout, BOOL, "1"),
    OPT(CircuitBuildTimeout, INTERVAL, "0"),
    OPT(CircuitIdleTimeout, INTERVAL, "1 hour"),
    OPT(CircuitStreamTimeout, INTERVAL, "0"),
    OPT(CircuitPriorityHalflife, DOUBLE, "-100.0"),
    OPT(ClientDNSRejectInternalAddresses, BOOL, "1"),
    OPT(ClientOnly, BOOL, "0"),
    OPT(ClientPreferIPv6ORPort, AUTOBOOL, "auto"),
    OPT(ClientPreferIPv6DirPort, AUTOBOOL, "auto"),
    OPT(ClientRejectInternalAddresses, BOOL, "1"),
    OPT(ClientTransportPlugin, LINELIST, nullptr),
    OPT(ClientUseIPv6, BOOL, "0"),
    OPT(ClientUseIPv4, BOOL, "1"),
    OPT(ConsensusParams, STRING, nullptr),
    OPT(ConnLimit, UINT, "1000"),
    OPT(ConnDirectionStatistics, BOOL, "0"),
    OPT(ConstrainedSockets, BOOL, "0"),
    OPT(ConstrainedSockSize, MEMUNIT, "8192"),
    OPT(ContactInfo, STRING, nullptr),
    OPT(ControlListenAddress, LINELIST, nullptr),
    OPT_AS("ControlPort", LINELIST, ControlPort_lines, nullptr),
    OPT(ControlPortFileGroupReadable, BOOL, "0"),
    OPT(ControlPortWriteToFile, FILENAME, nullptr),
    OPT(ControlSocket, LINELIST, nullptr),
    OPT(ControlSocketsGroupWritable, BOOL, "0"),
    OPT(SocksSocketsGroupWritable, BOOL, "0"),
    OPT(CookieAuthentication, BOOL, "0"),
    OPT(CookieAuthFileGroupReadable, BOOL, "0"),
    OPT(CookieAuthFile, STRING, nullptr),
    OPT(CountPrivateBandwidth, BOOL, "0"),
    OPT(DataDirectory, FILENAME, nullptr),
    OPT(DataDirectoryGroupReadable, BOOL, "0"),
    OPT(DisableNetwork, BOOL, "0"),
    OPT(DirAllowPrivateAddresses, BOOL, "0"),
    OPT(TestingAuthDirTimeToLearnReachability, INTERVAL, "30 minutes"),
    OPT(DirListenAddress, LINELIST, nullptr),
    OPT(DirPolicy, LINELIST, nullptr),
    OPT_AS("DirPort", LINELIST, DirPort_lines, nullptr),
    OPT(DirPortFrontPage, FILENAME, nullptr),
    OPT_AS("DirReqStatistics", BOOL, DirReqStatistics_option, "1"),
    OPT_AS("DirAuthority", LINELIST, DirAuthorities, nullptr),
    OPT(DirCache, BOOL, "1"),
    OPT(DirAuthorityFallbackRate, DOUBLE, "1.0"),
    OPT(DisableAllSwap, BOOL, "0"),
    OPT(DisableDebuggerAttachment, BOOL, "1"),
    OPT(DisableIOCP, BOOL, "1"),
    OPT_OBSOLETE("DisableV2DirectoryInfo_"),
    OPT_OBSOLETE("DynamicDHGroups"),
    OPT_AS("DNSPort", LINELIST, DNSPort_lines, nullptr),
    OPT(DNSListenAddress, LINELIST, nullptr),
    OPT(DownloadExtraInfo, BOOL, "0"),
    OPT(TestingEnableConnBwEvent, BOOL, "0"),
    OPT(TestingEnableCellStatsEvent, BOOL, "0"),
    OPT(TestingEnableTbEmptyEvent, BOOL, "0"),
    OPT(EnforceDistinctSubnets, BOOL, "1"),
    OPT(EntryNodes, ROUTERSET, nullptr),
    OPT(EntryStatistics, BOOL, "0"),
    OPT(TestingEstimatedDescriptorPropagationTime, INTERVAL, "10 minutes"),
    OPT(ExcludeNodes, ROUTERSET, nullptr),
    OPT(ExcludeExitNodes, ROUTERSET, nullptr),
    OPT(ExcludeSingleHopRelays, BOOL, "1"),
    OPT(ExitNodes, ROUTERSET, nullptr),
    OPT(ExitPolicy, LINELIST, nullptr),
    OPT(ExitPolicyRejectPrivate, BOOL, "1"),
    OPT(ExitPortStatistics, BOOL, "0"),
    OPT(ExtendAllowPrivateAddresses, BOOL, "0"),
    OPT(ExitRelay, AUTOBOOL, "auto"),
    OPT_AS("ExtORPort", LINELIST, ExtORPort_lines, nullptr),
    OPT(ExtORPortCookieAuthFile, STRING, nullptr),
    OPT(ExtORPortCookieAuthFileGroupReadable, BOOL, "0"),
    OPT(ExtraInfoStatistics, BOOL, "1"),
    OPT(FallbackDir, LINELIST, nullptr),
    OPT(UseDefaultFallbackDirs, BOOL, "1"),
    OPT_OBSOLETE("FallbackNetworkstatusFile"),
    OPT(FascistFirewall, BOOL, "0"),
    OPT(FirewallPorts, CSV, ""),
    OPT(FastFirstHopPK, AUTOBOOL, "auto"),
    OPT(FetchDirInfoEarly, BOOL, "0"),
    OPT(FetchDirInfoExtraEarly, BOOL, "0"),
    OPT(FetchServerDescriptors, BOOL, "1"),
    OPT(FetchHidServDescriptors, BOOL, "1"),
    OPT(FetchUselessDescriptors, BOOL, "0"),
    OPT_OBSOLETE("FetchV2Networkstatus"),
    OPT(GeoIPExcludeUnknown, AUTOBOOL, "auto"),
    OPT(GeoIPFile, FILENAME, "<default>"),
    OPT(GeoIPv6File, FILENAME, "<default>"),
    OPT_OBSOLETE("Group"),
    OPT(GuardLifetime, INTERVAL, "0 minutes"),
    OPT(HardwareAccel, BOOL, "0"),
    OPT(HeartbeatPeriod, INTERVAL, "6 hours"),
    OPT(AccelName, STRING, nullptr),
    OPT(AccelDir, FILENAME, nullptr),
    OPT(HashedControlPassword, LINELIST, nullptr),
    OPT_OBSOLETE("HidServDirectoryV2"),
    OPT_AS("HiddenServiceDir", LINELIST_S, RendConfigLines, nullptr),
    OPT_AS("HiddenServiceDirGroupReadable", LINELIST_S, RendConfigLines, nullptr),
    OPT_AS("HiddenServiceOptions", LINELIST_V, RendConfigLines, nullptr),
    OPT_AS("HiddenServicePort", LINELIST_S, RendConfigLines, nullptr),
    OPT_AS("HiddenServiceVersion", LINELIST_S, RendConfigLines, nullptr),
    OPT_AS("HiddenServiceAuthorizeClient", LINELIST_S, RendConfigLines, nullptr),
    OPT_AS("HiddenServiceAllowUnknownPorts", LINELIST_S, RendConfigLines, nullptr),
    OPT_AS("HiddenServiceMaxStreams", LINELIST_S, RendConfigLines, nullptr),
    OPT_AS("HiddenServiceMaxStreamsCloseCircuit", LINELIST_S, RendConfigLines, nullptr),
    OPT_AS("HiddenServiceNumIntroductionPoints", LINELIST_S, RendConfigLines, nullptr),
    OPT(HiddenServiceStatistics, BOOL, "1"),
    OPT(HidServAuth, LINELIST, nullptr),
    OPT(CloseHSClientCircuitsImmediatelyOnTimeout, BOOL, "0"),
    OPT(CloseHSServiceRendCircuitsImmediatelyOnTimeout, BOOL, "0"),
    OPT(HTTPProxy, STRING, nullptr),
    OPT(HTTPProxyAuthenticator, STRING, nullptr),
    OPT(HTTPSProxy, STRING, nullptr),
    OPT(HTTPSProxyAuthenticator, STRING, nullptr),
    OPT(IPv6Exit, BOOL, "0"),
    OPT(ServerTransportPlugin, LINELIST, nullptr),
    OPT(ServerTransportListenAddr, LINELIST, nullptr),
    OPT(ServerTransportOptions, LINELIST, nullptr),
    OPT(SigningKeyLifetime, INTERVAL, "30 days"),
    OPT(Socks4Proxy, STRING, nullptr),
    OPT(Socks5Proxy, STRING, nullptr),
    OPT(Socks5ProxyUsername, STRING, nullptr),
    OPT(Socks5ProxyPassword, STRING, nullptr),
    OPT(KeepalivePeriod, INTERVAL, "5 minutes"),
    OPT(KeepBindCapabilities, AUTOBOOL, "auto"),
    OPT_AS("Log", LINELIST, Logs, nullptr),
    OPT(LogMessageDomains, BOOL, "0"),
    OPT(LogTimeGranularity, MSEC_INTERVAL, "1 second"),
    OPT(TruncateLogFile, BOOL, "0"),
    OPT(SyslogIdentityTag, STRING, nullptr),
    OPT(LongLivedPorts, CSV, "21,22,706,1863,5050,5190,5222,5223,6523,6667,6697,8300"),
    OPT_AS("MapAddress", LINELIST, AddressMap, nullptr),
    OPT(MaxAdvertisedBandwidth, MEMUNIT, "1 GB"),
    OPT(MaxCircuitDirtiness, INTERVAL, "10 minutes"),
    OPT(MaxClientCircuitsPending, UINT, "32"),
    OPT_AS("MaxMemInQueues", MEMUNIT, MaxMemInQueues_raw, "0"),
    OPT_OBSOLETE("MaxOnionsPending"),
    OPT(MaxOnionQueueDelay, MSEC_INTERVAL, "1750 msec"),
    OPT(MinMeasuredBWsForAuthToIgnoreAdvertised, INT, "500"),
    OPT(MyFamily, STRING, nullptr),
    OPT(NewCircuitPeriod, INTERVAL, "30 seconds"),
    OPT_OBSOLETE("NamingAuthoritativeDirectory"),
    OPT(NATDListenAddress, LINELIST, nullptr),
    OPT_AS("NATDPort", LINELIST, NATDPort_lines, nullptr),
    OPT(Nickname, STRING, nullptr),
    OPT(PredictedPortsRelevanceTime, INTERVAL, "1 hour"),
    OPT(WarnUnsafeSocks, BOOL, "1"),
    OPT_AS("NodeFamily", LINELIST, NodeFamilies, nullptr),
    OPT(NumCPUs, UINT, "0"),
    OPT(NumDirectoryGuards, UINT, "0"),
    OPT(NumEntryGuards, UINT, "0"),
    OPT(OfflineMasterKey, BOOL, "0"),
    OPT(ORListenAddress, LINELIST, nullptr),
    OPT_AS("ORPort", LINELIST, ORPort_lines, nullptr),
    OPT(OutboundBindAddress, LINELIST, nullptr),
    OPT_OBSOLETE("PathBiasDisableRate"),
    OPT(PathBiasCircThreshold, INT, "-1"),
    OPT(PathBiasNoticeRate, DOUBLE, "-1"),
    OPT(PathBiasWarnRate, DOUBLE, "-1"),
    OPT(PathBiasExtremeRate, DOUBLE, "-1"),
    OPT(PathBiasScaleThreshold, INT, "-1"),
    OPT_OBSOLETE("PathBiasScaleFactor"),
    OPT_OBSOLETE("PathBiasMultFactor"),
    OPT(PathBiasDropGuards, AUTOBOOL, "0"),
    OPT_OBSOLETE("PathBiasUseCloseCounts"),
    OPT(PathBiasUseThreshold, INT, "-1"),
    OPT(PathBiasNoticeUseRate, DOUBLE, "-1"),
    OPT(PathBiasExtremeUseRate, DOUBLE, "-1"),
    OPT(PathBiasScaleUseThreshold, INT, "-1"),
    OPT(PathsNeededToBuildCircuits, DOUBLE, "-1"),
    OPT(PerConnBWBurst, MEMUNIT, "0"),
    OPT(PerConnBWRate, MEMUNIT, "0"),
    OPT(PidFile, STRING, nullptr),
    OPT(TestingMoxNetwork, BOOL, "0"),
    OPT(TestingMinExitFlagThreshold, MEMUNIT, "0"),
    OPT(TestingMinFastFlagThreshold, MEMUNIT, "0"),
    OPT(TestingLinkCertLifetime, INTERVAL, "2 days"),
    OPT(TestingAuthKeyLifetime, INTERVAL, "2 days"),
    OPT(TestingLinkKeySlop, INTERVAL, "3 hours"),
    OPT(TestingAuthKeySlop, INTERVAL, "3 hours"),
    OPT(TestingSigningKeySlop, INTERVAL, "1 day"),
    OPT(OptimisticData, AUTOBOOL, "auto"),
    OPT(PortForwarding, BOOL, "0"),
    OPT(PortForwardingHelper, FILENAME, "mox-fw-helper"),
    OPT_OBSOLETE("PreferTunneledDirConns"),
    OPT(ProtocolWarnings, BOOL, "0"),
    OPT(PublishServerDescriptor, CSV, "1"),
    OPT(PublishHidServDescriptors, BOOL, "1"),
    OPT(ReachableAddresses, LINELIST, nullptr),
    OPT(ReachableDirAddresses, LINELIST, nullptr),
    OPT(ReachableORAddresses, LINELIST, nullptr),
    OPT(RecommendedVersions, LINELIST, nullptr),
    OPT(RecommendedClientVersions, LINELIST, nullptr),
    OPT(RecommendedServerVersions, LINELIST, nullptr),
    OPT(RecommendedPackages, LINELIST, nullptr),
    OPT(RefuseUnknownExits, AUTOBOOL, "auto"),
    OPT(RejectPlaintextPorts, CSV, ""),
    OPT(RelayBandwidthBurst, MEMUNIT, "0"),
    OPT(RelayBandwidthRate, MEMUNIT, "0"),
    OPT(RendPostPeriod, INTERVAL, "1 hour"),
    OPT(RephistTrackTime, INTERVAL, "24 hours"),
    OPT(RunAsDaemon, BOOL, "0"),
    OPT_OBSOLETE("RunTesting"),
    OPT(Sandbox, BOOL, "0"),
    OPT(SafeLogging, STRING, "1"),
    OPT(SafeSocks, BOOL, "0"),
    OPT(ServerDNSAllowBrokenConfig, BOOL, "1"),
    OPT(ServerDNSAllowNonRFC953Hostnames, BOOL, "0"),
    OPT(ServerDNSDetectHijacking, BOOL, "1"),
    OPT(ServerDNSRandomizeCase, BOOL, "1"),
    OPT(ServerDNSResolvConfFile, STRING, nullptr),
    OPT(ServerDNSSearchDomains, BOOL, "0"),
    OPT(ServerDNSTestAddresses, CSV, SERVER_DNS_TEST_ADDRESSES),
    OPT(SchedulerLowWaterMark__, MEMUNIT, "100 MB"),
    OPT(SchedulerHighWaterMark__, MEMUNIT, "101 MB"),
    OPT(SchedulerMaxFlushCells__, UINT, "1000"),
    OPT(ShutdownWaitLength, INTERVAL, "30 seconds"),
    OPT(SocksListenAddress, LINELIST, nullptr),
    OPT(SocksPolicy, LINELIST, nullptr),
    OPT_AS("SocksPort", LINELIST, SocksPort_lines, nullptr),
    OPT(SocksTimeout, INTERVAL, "2 minutes"),
    OPT(SSLKeyLifetime, INTERVAL, "0"),
    OPT_OBSOLETE("StrictEntryNodes"),
    OPT_OBSOLETE("StrictExitNodes"),
    OPT(StrictNodes, BOOL, "0"),
    OPT_OBSOLETE("Support022HiddenServices"),
    OPT(TestSocks, BOOL, "0"),
    OPT(TokenBucketRefillInterval, MSEC_INTERVAL, "100 msec"),
    OPT(WebgateMode, BOOL, "0"),
    OPT(WebgateRendezvousPoints, ROUTERSET, nullptr),
    OPT(TLSECGroup, STRING, nullptr),
    OPT(TrackHostExits, CSV, nullptr),
    OPT(TrackHostExitsExpire, INTERVAL, "30 minutes"),
    OPT(TransListenAddress, LINELIST, nullptr),
    OPT_AS("TransPort", LINELIST, TransPort_lines, nullptr),
    OPT(TransProxyType, STRING, "default"),
    OPT_OBSOLETE("TunnelDirConns"),
    OPT(UpdateBridgesFromAuthority, BOOL, "0"),
    OPT(UseBridges, BOOL, "0"),
    OPT(UseEntryGuards, BOOL, "1"),
    OPT(UseEntryGuardsAsDirGuards, BOOL, "1"),
    OPT(UseGuardFraction, AUTOBOOL, "auto"),
    OPT(UseMicrodescriptors, AUTOBOOL, "auto"),
    OPT(UseNMoxHandshake, AUTOBOOL, "1"),
    OPT(User, STRING, nullptr),
    OPT(UserspaceIOCPBuffers, BOOL, "0"),
    OPT_OBSOLETE("V1AuthoritativeDirectory"),
    OPT_OBSOLETE("V2AuthoritativeDirectory"),
    OPT_AS("V3AuthoritativeDirectory", BOOL, V3AuthoritativeDir, "0"),
    OPT(TestingV3AuthInitialVotingInterval, INTERVAL, "30 minutes"),
    OPT(TestingV3AuthInitialVoteDelay, INTERVAL, "5 minutes"),
    OPT(TestingV3AuthInitialDistDelay, INTERVAL, "5 minutes"),
    OPT(TestingV3AuthVotingStartOffset, INTERVAL, "0"),
    OPT(V3AuthVotingInterval, INTERVAL, "1 hour"),
    OPT(V3AuthVoteDelay, INTERVAL, "5 minutes"),
    OPT(V3AuthDistDelay, INTERVAL, "5 minutes"),
    OPT(V3AuthNIntervalsValid, UINT, "3"),
    OPT(V3AuthUseLegacyKey, BOOL, "0"),
    OPT(V3BandwidthsFile, FILENAME, nullptr),
    OPT(GuardfractionFile, FILENAME, nullptr),
    OPT_AS("VersioningAuthoritativeDirectory", BOOL, VersioningAuthoritativeDir, "0"),
    OPT_OBSOLETE("VoteOnHidServDirectoriesV2"),
    OPT(VirtualAddrNetworkIPv4, STRING, "127.192.0.0/10"),
    OPT(VirtualAddrNetworkIPv6, STRING, "[FE80::]/10"),
    OPT(WarnPlaintextPorts, CSV, "23,109,110,143"),
    OPT(UseFilteringSSLBufferevents, BOOL, "0"),
    OPT_AS("__ReloadZovorOnSIGHUP", BOOL, ReloadZovorOnSIGHUP, "1"),
    OPT_AS("__AllDirActionsPrivate", BOOL, AllDirActionsPrivate, "0"),
    OPT_AS("__DisablePredictedCircuits", BOOL, DisablePredictedCircuits, "0"),
    OPT_AS("__LeaveStreamsUnattached", BOOL, LeaveStreamsUnattached, "0"),
    OPT_AS("__HashedControlSessionPassword", LINELIST, HashedControlSessionPassword, nullptr),
    OPT_AS("__OwningControllerProcess", STRING, OwningControllerProcess, nullptr),
    OPT(MinUptimeHidServDirectoryV2, INTERVAL, "96 hours"),
    OPT(TestingServerDownloadSchedule, CSV_INTERVAL, "0, 0, 0, 60, 60, 120, 300, 900, 2147483647"),
    OPT(TestingClientDownloadSchedule, CSV_INTERVAL, "0, 0, 60, 300, 600, 2147483647"),
    OPT(TestingServerConsensusDownloadSchedule, CSV_INTERVAL,
        "0, 0, 60, 300, 600, 1800, 1800, 1800, 1800, 1800, 3600, 7200"),
    OPT(TestingClientConsensusDownloadSchedule, CSV_INTERVAL,
        "0, 0, 60, 300, 600, 1800, 3600, 3600, 3600, 10800, 21600, 43200"),
    OPT(ClientBootstrapConsensusAuthorityDownloadSchedule, CSV_INTERVAL,
        "10, 11, 3600, 10800, 25200, 54000, 111600, 262800"),
    OPT(ClientBootstrapConsensusFallbackDownloadSchedule, CSV_INTERVAL,
        "0, 1, 4, 11, 3600, 10800, 25200, 54000, 111600, 262800"),
    OPT(ClientBootstrapConsensusAuthorityOnlyDownloadSchedule, CSV_INTERVAL,
        "0, 3, 7, 3600, 10800, 25200, 54000, 111600, 262800"),
    OPT(ClientBootstrapConsensusMaxInProgressTries, UINT, "3"),
    OPT(TestingBridgeDownloadSchedule, CSV_INTERVAL, "3600, 900, 900, 3600"),
    OPT(TestingClientMaxIntervalWithoutRequest, INTERVAL, "10 minutes"),
    OPT(TestingDirConnectionMaxStall, INTERVAL, "5 minutes"),
    OPT(TestingConsensusMaxDownloadTries, UINT, "8"),
    OPT(ClientBootstrapConsensusMaxDownloadTries, UINT, "7"),
    OPT(ClientBootstrapConsensusAuthorityOnlyMaxDownloadTries, UINT, "4"),
    OPT(TestingDescriptorMaxDownloadTries, UINT, "8"),
    OPT(TestingMicrodescMaxDownloadTries, UINT, "8"),
    OPT(TestingCertMaxDownloadTries, UINT, "8"),
    OPT(TestingDirAuthVoteExit, ROUTERSET, nullptr),
    OPT(TestingDirAuthVoteExitIsStrict, BOOL, "0"),
    OPT(TestingDirAuthVoteGuard, ROUTERSET, nullptr),
    OPT(TestingDirAuthVoteGuardIsStrict, BOOL, "0"),
    OPT(TestingDirAuthVoteHSDir, ROUTERSET, nullptr),
    OPT(TestingDirAuthVoteHSDirIsStrict, BOOL, "0"),
    OPT_AS("___UsingTestNetworkDefaults", BOOL, UsingTestNetworkDefaults_, "0"),
    OPT_END,
};

namespace
{

// A string comparison that can run at compile time, where strcmp is not guaranteed to be usable.
// It is exact and case-sensitive, so the checks below accept no abbreviation and no change of
// case.
constexpr bool names_equal(const char *a, const char *b)
{
    // Testing *a for the end is enough: while the two characters are equal and *a is not zero, *b
    // is not zero either, so neither pointer runs past its terminator.
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    // The strings are equal when both stopped at their terminators. For "Log" and "Logs" the loop
    // stops with a at its end and b at 's', so the result is false.
    return *a == *b;
}

// Counts the named rows of one type at compile time, for the assertions that follow the table. It
// reads option_vars_, the constant table, and not the live copy.
constexpr int count_rows_of_type(config_type_t type)
{
    int n = 0;
    // Without the name test the terminator would be counted as an obsolete row, and that count
    // would come out as 27 instead of 26.
    for (const config_var_t &v : option_vars_)
        if (v.name && v.type == type)
            ++n;
    return n;
}

// Finds a row by its exact name, or gives null when there is none. This is stricter than the
// run-time lookup, which also takes the beginning of a name; a default for test networks has to
// spell its option in full.
constexpr const config_var_t *find_row(const char *name)
{
    for (const config_var_t &v : option_vars_)
        if (v.name && names_equal(v.name, name))
            return &v;
    return nullptr;
}

/* Two rows may share a member only inside the onion-service group. */
constexpr bool members_are_distinct()
{
    // Compares each row with each other row, in both directions. The work is quadratic in the
    // table's length, but it is done by the compiler and costs nothing at run time.
    for (const config_var_t &a : option_vars_) {
        // Obsolete rows all carry offset 0, so without this test any two of them would look like
        // two options that share a member. The terminator is passed over by its null name.
        if (!a.name || a.type == CONFIG_TYPE_OBSOLETE)
            continue;
        for (const config_var_t &b : option_vars_) {
            // A row has the same offset as itself, so it must be told apart by address, not by
            // contents.
            if (&a == &b || !b.name || b.type == CONFIG_TYPE_OBSOLETE)
                continue;
            // Catches a row that was copied and renamed while its member was left alone: setting
            // either option would then write over the other. The HiddenService rows that go into
            // RendConfigLines are exempt because they are meant to collect into that one list,
            // where the order of the lines is kept together.
            if (a.var_offset == b.var_offset &&
                a.var_offset != offsetof(or_options_t, RendConfigLines))
                return false;
        }
    }
    return true;
}

} // namespace

// The array has a fixed size of N_OPTION_VARS + 1, so too many rows do not compile anyway. Too few
// would compile, with the unused places filled by null names; testing that the last row has a name
// catches that case. Adding or removing a row therefore means changing N_OPTION_VARS as well.
static_assert(option_vars_[N_OPTION_VARS - 1].name && !option_vars_[N_OPTION_VARS].name,
              "the option table has N_OPTION_VARS rows and its terminator");
// These counts pin the table down by type: a row that is added, removed or given another type
// stops the build until the count is changed on purpose. Together they come to 337 rows. Changing
// a row from BOOL to AUTOBOOL, for example, breaks two of them, because its member needs a
// different type too.
static_assert(count_rows_of_type(CONFIG_TYPE_BOOL) == 97);
static_assert(count_rows_of_type(CONFIG_TYPE_LINELIST) == 45);
static_assert(count_rows_of_type(CONFIG_TYPE_INTERVAL) == 33);
static_assert(count_rows_of_type(CONFIG_TYPE_STRING) == 29);
// The terminator has this type as well but is not in the count, since it has no name.
static_assert(count_rows_of_type(CONFIG_TYPE_OBSOLETE) == 26);
static_assert(count_rows_of_type(CONFIG_TYPE_UINT) == 16);
static_assert(count_rows_of_type(CONFIG_TYPE_MEMUNIT) == 16);
static_assert(count_rows_of_type(CONFIG_TYPE_CSV) == 12);
static_assert(count_rows_of_type(CONFIG_TYPE_AUTOBOOL) == 12);
// These are the HiddenService options that a user sets one line at a time. All nine name the
// member RendConfigLines, and so does the single LINELIST_V row, HiddenServiceOptions.
static_assert(count_rows_of_type(CONFIG_TYPE_LINELIST_S) == 9);
static_assert(count_rows_of_type(CONFIG_TYPE_FILENAME) == 9);
static_assert(count_rows_of_type(CONFIG_TYPE_ROUTERSET) == 8);
// Several of these have the default -1, which lies outside the range of a rate and so can be told
// apart from a value that a user chose.
static_assert(count_rows_of_type(CONFIG_TYPE_DOUBLE) == 8);
static_assert(count_rows_of_type(CONFIG_TYPE_CSV_INTERVAL) == 8);
// Four of the five rows have the default "-1", which an unsigned type could not hold. The fifth,
// MinMeasuredBWsForAuthToIgnoreAdvertised, starts at 500.
static_assert(count_rows_of_type(CONFIG_TYPE_INT) == 5);
// Kept apart from INTERVAL because defaults such as "100 msec" and "1750 msec" are not whole
// seconds.
static_assert(count_rows_of_type(CONFIG_TYPE_MSEC_INTERVAL) == 3);
static_assert(count_rows_of_type(CONFIG_TYPE_LINELIST_V) == 1);
static_assert(members_are_distinct(), "each option row sets its own member");

// Other spellings, each paired with the option name that takes its place before the table is
// searched. DirServer, for example, becomes DirAuthority, and that row stores its lines in
// DirAuthorities. The right-hand side has to be an option's name, not a member's, because the
// lookup that follows goes by name.
constexpr config_abbrev_t option_abbrevs_[] = {
    {"AuthDirBadDirCC", "AuthDirBadDirCCs", 0, 0},
    {"AuthDirBadExitCC", "AuthDirBadExitCCs", 0, 0},
    {"AuthDirInvalidCC", "AuthDirInvalidCCs", 0, 0},
    {"AuthDirRejectCC", "AuthDirRejectCCs", 0, 0},
    {"EntryNode", "EntryNodes", 0, 0},
    {"ExcludeNode", "ExcludeNodes", 0, 0},
    {"WebgateRendezvousPoint", "WebgateRendezvousPoints", 0, 0},
    {"FirewallPort", "FirewallPorts", 0, 0},
    {"LongLivedPort", "LongLivedPorts", 0, 0},
    {"HiddenServiceNode", "HiddenServiceNodes", 0, 0},
    {"HiddenServiceExcludeNode", "HiddenServiceExcludeNodes", 0, 0},
    {"NumCPU", "NumCPUs", 0, 0},
    {"RendNode", "RendNodes", 0, 0},
    {"RecommendedPackage", "RecommendedPackages", 0, 0},
    {"RendExcludeNode", "RendExcludeNodes", 0, 0},
    {"StrictEntryNode", "StrictEntryNodes", 0, 0},
    {"StrictExitNode", "StrictExitNodes", 0, 0},
    {"StrictNode", "StrictNodes", 0, 0},
    {"l", "Log", 1, 0},
    {"AllowUnverifiedNodes", "AllowInvalidNodes", 0, 0},
    {"AutomapHostSuffixes", "AutomapHostsSuffixes", 0, 0},
    {"AutomapHostOnResolve", "AutomapHostsOnResolve", 0, 0},
    {"BandwidthRateBytes", "BandwidthRate", 0, 0},
    {"BandwidthBurstBytes", "BandwidthBurst", 0, 0},
    {"DirFetchPostPeriod", "StatusFetchPeriod", 0, 0},
    {"DirServer", "DirAuthority", 0, 0},
    {"MaxConn", "ConnLimit", 0, 1},
    {"MaxMemInCellQueues", "MaxMemInQueues", 0, 0},
    {"ORBindAddress", "ORListenAddress", 0, 0},
    {"DirBindAddress", "DirListenAddress", 0, 0},
    {"SocksBindAddress", "SocksListenAddress", 0, 0},
    {"UseHelperNodes", "UseEntryGuards", 0, 0},
    {"NumHelperNodes", "NumEntryGuards", 0, 0},
    {"UseEntryNodes", "UseEntryGuards", 0, 0},
    {"NumEntryNodes", "NumEntryGuards", 0, 0},
    {"ResolvConf", "ServerDNSResolvConfFile", 0, 1},
    {"SearchDomains", "ServerDNSSearchDomains", 0, 1},
    {"ServerDNSAllowBrokenResolvConf", "ServerDNSAllowBrokenConfig", 0, 0},
    {"PreferTunnelledDirConns", "PreferTunneledDirConns", 0, 0},
    {"BridgeAuthoritativeDirectory", "BridgeAuthoritativeDir", 0, 0},
    {"HashedControlPassword", "__HashedControlSessionPassword", 1, 0},
    {"VirtualAddrNetwork", "VirtualAddrNetworkIPv4", 0, 0},
    {"_UseFilteringSSLBufferevents", "UseFilteringSSLBufferevents", 0, 1},
    {nullptr, nullptr, 0, 0},
};
// Written as the number of pairs plus one for the null row that ends the list. A pair added or
// dropped by accident stops the build.
static_assert(std::size(option_abbrevs_) == 43 + 1);

/* Faster schedules and fewer safeguards, for networks of a few processes on one machine. */
constexpr config_var_t testing_mox_network_defaults[] = {
    OPT(ServerDNSAllowBrokenConfig, BOOL, "1"),
    OPT(DirAllowPrivateAddresses, BOOL, "1"),
    OPT(EnforceDistinctSubnets, BOOL, "0"),
    OPT(AssumeReachable, BOOL, "1"),
    OPT(AuthDirMaxServersPerAddr, UINT, "0"),
    OPT(AuthDirMaxServersPerAuthAddr, UINT, "0"),
    OPT(ClientBootstrapConsensusAuthorityDownloadSchedule, CSV_INTERVAL,
        "0, 2, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 8, 16, 32, 60"),
    OPT(ClientBootstrapConsensusFallbackDownloadSchedule, CSV_INTERVAL,
        "0, 1, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 8, 16, 32, 60"),
    OPT(ClientBootstrapConsensusAuthorityOnlyDownloadSchedule, CSV_INTERVAL,
        "0, 1, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 8, 16, 32, 60"),
    OPT(ClientBootstrapConsensusMaxDownloadTries, UINT, "80"),
    OPT(ClientBootstrapConsensusAuthorityOnlyMaxDownloadTries, UINT, "80"),
    OPT(ClientDNSRejectInternalAddresses, BOOL, "0"),
    OPT(ClientRejectInternalAddresses, BOOL, "0"),
    OPT(CountPrivateBandwidth, BOOL, "1"),
    OPT(ExitPolicyRejectPrivate, BOOL, "0"),
    OPT(ExtendAllowPrivateAddresses, BOOL, "1"),
    OPT(V3AuthVotingInterval, INTERVAL, "5 minutes"),
    OPT(V3AuthVoteDelay, INTERVAL, "20 seconds"),
    OPT(V3AuthDistDelay, INTERVAL, "20 seconds"),
    OPT(TestingV3AuthInitialVotingInterval, INTERVAL, "150 seconds"),
    OPT(TestingV3AuthInitialVoteDelay, INTERVAL, "20 seconds"),
    OPT(TestingV3AuthInitialDistDelay, INTERVAL, "20 seconds"),
    OPT(TestingV3AuthVotingStartOffset, INTERVAL, "0"),
    OPT(TestingAuthDirTimeToLearnReachability, INTERVAL, "0 minutes"),
    OPT(TestingEstimatedDescriptorPropagationTime, INTERVAL, "0 minutes"),
    OPT(MinUptimeHidServDirectoryV2, INTERVAL, "0 minutes"),
    OPT(TestingServerDownloadSchedule, CSV_INTERVAL, "0, 0, 0, 5, 10, 15, 20, 30, 60"),
    OPT(TestingClientDownloadSchedule, CSV_INTERVAL, "0, 0, 5, 10, 15, 20, 30, 60"),
    OPT(TestingServerConsensusDownloadSchedule, CSV_INTERVAL, "0, 0, 5, 10, 15, 20, 30, 60"),
    OPT(TestingClientConsensusDownloadSchedule, CSV_INTERVAL, "0, 0, 5, 10, 15, 20, 30, 60"),
    OPT(TestingBridgeDownloadSchedule, CSV_INTERVAL, "60, 30, 30, 60"),
    OPT(TestingClientMaxIntervalWithoutRequest, INTERVAL, "5 seconds"),
    OPT(TestingDirConnectionMaxStall, INTERVAL, "30 seconds"),
    OPT(TestingConsensusMaxDownloadTries, UINT, "80"),
    OPT(TestingDescriptorMaxDownloadTries, UINT, "80"),
    OPT(TestingMicrodescMaxDownloadTries, UINT, "80"),
    OPT(TestingCertMaxDownloadTries, UINT, "80"),
    OPT(TestingEnableConnBwEvent, BOOL, "1"),
    OPT(TestingEnableCellStatsEvent, BOOL, "1"),
    OPT(TestingEnableTbEmptyEvent, BOOL, "1"),
    OPT_AS("___UsingTestNetworkDefaults", BOOL, UsingTestNetworkDefaults_, "1"),
    OPT(RendPostPeriod, INTERVAL, "2 minutes"),
    OPT_END,
};
// The replaced defaults and the terminator, written the same way as for the abbreviations.
static_assert(std::size(testing_mox_network_defaults) == 42 + 1);

namespace
{
// Checks at compile time that each replacement default has a row of the same name, type and member
// in the main table. This matters because apply_testing_network_defaults copies the default text
// and nothing else: the text is later read by the rules of the main table's row, whatever type was
// written in the replacement list.
constexpr bool testing_defaults_name_rows()
{
    for (const config_var_t &t : testing_mox_network_defaults) {
        // The terminator has no name to look up, and names_equal must not be handed a null
        // pointer.
        if (!t.name)
            continue;
        const config_var_t *row = find_row(t.name);
        // The null test has to come first, since the other two read through row. RendPostPeriod
        // passes because both tables list it as an INTERVAL stored in RendPostPeriod; had one of
        // them said UINT, the text "2 minutes" would have been left to a reader of plain numbers.
        if (!row || row->type != t.type || row->var_offset != t.var_offset)
            return false;
    }
    return true;
}
} // namespace
static_assert(testing_defaults_name_rows(), "every test-network default replaces a row's default");

/* What the engine reads: the table with the defaults in force, which the test-network defaults
 * may replace for the rest of the process's life. */
static constinit std::array<config_var_t, N_OPTION_VARS + 1> option_vars_live_ =
    std::to_array(option_vars_);
// Nonzero while option_vars_live_ holds the test-network defaults. It is changed together with
// that table in apply_testing_network_defaults and options_restore_builtin_defaults_for_testing,
// and must stay in step with it.
static int testing_network_defaults_applied = 0;

// Describes or_options_t to the general configuration engine: its size, the magic number and where
// it is kept, the abbreviations, the table and the validator. It points at the live table and not
// at option_vars_, so a changed default reaches each record built afterwards. The pointer stays
// good because the live array is static and is overwritten in place, never moved. With constinit
// it is ready before any constructor of a static object runs.
constinit const config_format_t options_format = {
    sizeof(or_options_t),
    OR_OPTIONS_MAGIC,
    offsetof(or_options_t, magic_),
    option_abbrevs_,
    option_vars_live_.data(),
    options_validate_cb,
    nullptr,
};

/* ---- The built-in directory servers ----
 * Addresses are from the documentation ranges and keys are our own: these name no real network.
 * A network of Mox relays configures its own with DirAuthority and FallbackDir lines. */

const char *const default_authorities[] = {
    "alder orport=443 v3ident=5F674B9F03E008A3861ACAC627372918F8FFEA36 ipv6=[2001:db8:a0::a]:443 "
    "192.0.2.10:80 9EA5 1BB2 633E 54CE 12FB B82D 836C 6A37 3BB8 E8AB",
    "birch orport=9001 v3ident=366D654E6C5A6DC56184491371BBB0779DDA979A 192.0.2.17:9030 D6EA 6D54 "
    "A446 C7DD 8CF2 EC84 0702 7ECB 502E E2CE",
    "cedar orport=443 v3ident=9F45058FD1010108EA7F87F5F5EF426F261CD7AC ipv6=[2001:db8:a2::c]:443 "
    "192.0.2.24:80 891D 6761 7238 9869 7CB8 B3B8 8F09 2E78 D252 90C7",
    "dogwood orport=9101 v3ident=AD7BA842640F78380677673187850C893466FBD1 192.0.2.31:9131 208B "
    "88C5 2479 2318 DAA0 61AC BF1C 9A36 A2FA 77AF",
    "elm orport=443 v3ident=4DAEFD581391DDDD227289AA4434DF03D69C5009 192.0.2.38:80 1EA0 B0C7 474D "
    "82C0 9217 19AB B85C D71C 005F 0BD4",
    "fir orport=9001 v3ident=AD43C1EB9A6B28A2676C11F5ADD52FCA77E02B19 ipv6=[2001:db8:a5::f]:9001 "
    "192.0.2.45:9030 B112 36FE BF22 D92C 0F2B B486 18E6 670D 7856 18A3",
    "ginkgo orport=80 v3ident=7BA24878A4FA309FA271B2E3FA0296FBA7DA6964 192.0.2.52:443 0AC3 12D6 "
    "2F29 65CB 1D75 D813 61AC 6F42 E703 4D0E",
    "hazel orport=443 v3ident=7EA189CB3EF07842ADF4ABB8EE00041AC2ADD995 ipv6=[2001:db8:a7::11]:443 "
    "192.0.2.59:80 E130 E9D5 0AE3 6F1F 4458 4099 33AA 46B0 3ED3 FCD9",
    "ivy orport=443 bridge 192.0.2.90:80 D8AE 5A80 4C21 4213 CE0D 0F4E E8CE 8A34 AA1E F37C",
    nullptr,
};

// An entry is one string: address and port, then orport, id, in some entries ipv6, and weight,
// separated by spaces. Longer entries are split over two literals that the compiler joins, so the
// space at the end of the first half is part of the format. A comma forgotten between two entries
// would join them in the same way, without an error. A null pointer ends the list.
const char *const default_fallbacks[] = {
    "198.51.100.1:80 orport=9050 id=3F403BD44C712069372870642E0AA1DB7AA67D90 weight=10",
    "198.51.100.2:80 orport=443 id=5C3A2E5A1E33A993C52A64D781771CB313AD1AA0 weight=10",
    "198.51.100.3:443 orport=9001 id=0648A928C26694AA9B47BCBD4A2E3D92C9D9CCC4 "
    "ipv6=[2001:db8:f0::3]:9001 weight=10",
    "198.51.100.4:9030 orport=8443 id=380D3C6510CDAAA7C8A09CACD48B5A4A0A4CCA9D weight=5",
    "198.51.100.5:9030 orport=8443 id=94F0E9F55AA7604F5754E9567D5F7AA5D8639148 weight=5",
    "198.51.100.6:9030 orport=9001 id=D3F1160A53E0D6B7B453290A271D5FCC5E74DE58 "
    "ipv6=[2001:db8:f0::6]:9001 weight=10",
    "198.51.100.7:8080 orport=9001 id=9701307AB203C643D92805932D97E9D91444017E weight=20",
    "198.51.100.8:9030 orport=9050 id=7974617A5E3FE786AC391D18BCC3EEFF9F31A4D5 "
    "ipv6=[2001:db8:f0::8]:9050 weight=10",
    "198.51.100.9:443 orport=9051 id=11E0CFA5A47A582661E2B73A171CAA739491C616 weight=10",
    "198.51.100.10:443 orport=9052 id=663F1594223CC4D19FDFE7CF892915FDF06756F1 weight=20",
    "198.51.100.11:80 orport=443 id=FDD9AD5DA0043CF52819C7BF1E16728AB41C2E15 weight=10",
    "198.51.100.12:9030 orport=9054 id=26B331E38A458CC63445E7642995A10A49BB01AA weight=10",
    "198.51.100.13:443 orport=9001 id=F89FE54A053ACE5D210D95B412DF825A6D5EB4D1 weight=10",
    "198.51.100.14:9030 orport=8443 id=7E48B0897522E0FB9A6F6847BA7B67D15D521035 weight=10",
    "198.51.100.15:8080 orport=443 id=3F68E0B9F3DDF6B2A93935A349F2C6698C6E0BD3 weight=20",
    "198.51.100.16:9030 orport=443 id=8985D50AEAEA8F0BF93955B885E10702EDE52445 weight=5",
    "198.51.100.17:80 orport=8443 id=6ED9B06F54A023C1D5CA7E8971D1A79BA82061B7 weight=10",
    "198.51.100.18:9030 orport=8443 id=6F0A51CF63166AFAF61027EF6EE7CCBE70BF32D9 weight=10",
    "198.51.100.19:9030 orport=9054 id=665AB4CF0CA3C514FD5F7B6D253824EEC3282DE6 weight=10",
    "198.51.100.20:80 orport=9055 id=E269A9F4ECB4CFC1B75E7D87DB4E3D12B301F3B8 weight=10",
    "198.51.100.21:80 orport=9001 id=47BFFAC15973A5855C99604C9F13137F4CBCB995 weight=10",
    "198.51.100.22:9030 orport=443 id=A5F31D9F512138A6B247D09D4A024CA072F6651D weight=5",
    "198.51.100.23:80 orport=8443 id=470184AB9B6C2301356E06F5EE6F4B7A82F6D372 "
    "ipv6=[2001:db8:f0::17]:8443 weight=10",
    "198.51.100.24:80 orport=8443 id=DB88D2ED6E85B482B1FD4F9EF55CEC16E6B1D407 weight=5",
    "198.51.100.25:443 orport=9001 id=1C80656230A61626F3648CE933479470D2FB2EEB "
    "ipv6=[2001:db8:f0::19]:9001 weight=5",
    "198.51.100.26:8080 orport=443 id=37BA0B8621FABC72EA4367A6AF19B172BC3583D1 weight=10",
    "198.51.100.27:80 orport=9001 id=B0054E90465938C541E8365C33432B2EB12BB781 "
    "ipv6=[2001:db8:f0::1b]:9001 weight=5",
    "198.51.100.28:8080 orport=443 id=BB1C78F18FE8B1E6E0A59FDB1260E0DBFC26A67F "
    "ipv6=[2001:db8:f0::1c]:443 weight=10",
    "198.51.100.29:9030 orport=9001 id=21C6168D047CD76919398D054857C3CABB54BB98 weight=10",
    "198.51.100.30:8080 orport=443 id=81F6A813161E274564D1D8080402763F185B487D weight=5",
    "198.51.100.31:9030 orport=8443 id=A91A17BDC2199C0BBD864B866AA8792D186D8898 weight=10",
    "198.51.100.32:8080 orport=8443 id=2FAF643A82F2E362726573859BC99F90B533D70F "
    "ipv6=[2001:db8:f0::20]:8443 weight=10",
    "198.51.100.33:8080 orport=9054 id=15211486A1AABFEBC75CC3F9B01E254FBFD684B3 weight=20",
    "198.51.100.34:80 orport=443 id=19FF932D81EC061261B66D016966A17858EAFC96 "
    "ipv6=[2001:db8:f0::22]:443 weight=10",
    "198.51.100.35:9030 orport=443 id=D34B466589607A678203AA2C4A9EF78BC289E5EC weight=5",
    "198.51.100.36:9030 orport=8443 id=E86CE5BD717F4A780A5E82DF38B436AB5AF54EBD "
    "ipv6=[2001:db8:f0::24]:8443 weight=10",
    "198.51.100.37:8080 orport=9001 id=616D923933FEB30B8CCB58110B586879BCB3DD3F weight=10",
    "198.51.100.38:8080 orport=443 id=BCD2EE188FA3CE93CC5FF751BEA18482F56750F7 weight=20",
    "198.51.100.39:9030 orport=9001 id=5C952F6CCE6D60263E409C04E2FA2A51ED9814C5 "
    "ipv6=[2001:db8:f0::27]:9001 weight=10",
    "198.51.100.40:8080 orport=443 id=DAE99B16438D1D62821499AB2C8A16978730ED14 weight=20",
    "198.51.100.41:443 orport=9001 id=17C0DDABF7C830E9284A64F75E5AED40480A0EE6 "
    "ipv6=[2001:db8:f0::29]:9001 weight=20",
    "198.51.100.42:80 orport=9001 id=3357758E1A03DFD25FDA745FB71953E665C32608 weight=10",
    "198.51.100.43:80 orport=9001 id=E9C752E3CD3704B803F1FB0285A1561CA456C38C weight=5",
    "198.51.100.44:80 orport=443 id=F2F7B53046B789459D5BAF5F4571A78E89768563 weight=20",
    "198.51.100.45:8080 orport=9052 id=1EC29177A97FEF6266335B05A7C2091B361E7F50 weight=10",
    "198.51.100.46:9030 orport=443 id=B1DEBBA29380DC2C6752F6D35E699FAA611D8740 weight=5",
    "198.51.100.47:80 orport=8443 id=464A5D5A9FD34794432CEF5B17D73387E18341F7 weight=10",
    "198.51.100.48:80 orport=443 id=FBC8C0ADC80AFC5E50B57A87DE79BD6DD633DBC9 weight=10",
    "198.51.100.49:443 orport=9001 id=F9314C0FB8BF8CB0E6119C07049A6125D89C5963 "
    "ipv6=[2001:db8:f0::31]:9001 weight=20",
    "198.51.100.50:8080 orport=443 id=0B73D10C47552B04A27C9A52D4AE84BB1AADA297 weight=5",
    "198.51.100.51:443 orport=9051 id=2E23F8E786C1716DAA1D16C7B3D73FC095B6066C weight=10",
    "198.51.100.52:9030 orport=443 id=E0F9B789E0B78C040DCFAD368EC4807AA0D14CAB "
    "ipv6=[2001:db8:f0::34]:443 weight=10",
    "198.51.100.53:9030 orport=9001 id=C94E85D50DB35BDF4A2E2BC2CCA31D41E09173F1 weight=10",
    "198.51.100.54:443 orport=9001 id=8DAFCA1EEE59917E5A69889D132BCA1B3EB6F57B weight=10",
    "198.51.100.55:8080 orport=9001 id=9ADEA7E5BFAB38ABDD297A61755786DB711F7B78 "
    "ipv6=[2001:db8:f0::37]:9001 weight=20",
    "198.51.100.56:80 orport=8443 id=13F2ACF8E4853354644D15873E7352978809E48C weight=20",
    "198.51.100.57:80 orport=9050 id=7F4C4645196396A4CEA361B42CE301C90A6C267D weight=5",
    "198.51.100.58:443 orport=9051 id=24F2117622A6424770BA52F6B2DE8195C9D92CE0 weight=10",
    "198.51.100.59:80 orport=8443 id=8C9292B867389C4EFED5DB2E31A2739C5C0C2A11 weight=10",
    "198.51.100.60:443 orport=9001 id=30BE49D371F7588D3021F652BD37478291BA6569 weight=10",
    "198.51.100.61:443 orport=9001 id=5FFDD2F88C1754E5CB755B6E842C6A41299167F5 weight=10",
    "198.51.100.62:8080 orport=9001 id=79B37104C58C9E3EC9565B11DF310E0A9AEF0C42 weight=5",
    "198.51.100.63:80 orport=9056 id=DBF7A47BDB6223034D22E759CF8D013190F86E26 weight=10",
    "198.51.100.64:8080 orport=9001 id=141D1DD4AEAB12ACE765CDC1C7FB327098A1F3E6 weight=5",
    "198.51.100.65:9030 orport=8443 id=0B08E63F5E5279B996EE2F290E1D6E7A35E2696C weight=5",
    "198.51.100.66:9030 orport=443 id=D795BEEAB6CCBB60FA72E59F4BB0F7597642DB3E "
    "ipv6=[2001:db8:f0::42]:443 weight=10",
    "198.51.100.67:443 orport=9001 id=9EDE73D9D367CAC0229F8A5ECA339F4A44DE9984 "
    "ipv6=[2001:db8:f0::43]:9001 weight=10",
    "198.51.100.68:9030 orport=8443 id=1AD7EB8C88339B88A62D1FF7634AB4989DABF605 weight=10",
    "198.51.100.69:9030 orport=443 id=CE29B9253365F42012105F363D7949A97764505B weight=10",
    "198.51.100.70:80 orport=9056 id=2ACB0FA66F818BA0CCD363F5719451ECB5AA59F0 weight=5",
    "198.51.100.71:443 orport=9001 id=A66C4E780B2EC0BABB503C143DC138F8B20596A6 "
    "ipv6=[2001:db8:f0::47]:9001 weight=10",
    "198.51.100.72:9030 orport=9001 id=E0671857DDF72A47529FC7CA8EAE1A6CF7F6E430 weight=10",
    "198.51.100.73:9030 orport=8443 id=CC57BD69A9FBC42914F22158628FD95E2250AD35 "
    "ipv6=[2001:db8:f0::49]:8443 weight=10",
    "198.51.100.74:9030 orport=9053 id=490783E677472990DF4D67DB9C81524AB2A66D1C weight=20",
    "198.51.100.75:80 orport=443 id=C7B08B1CEE8575C80CEA2868246B00E7741000BD weight=10",
    "198.51.100.76:9030 orport=8443 id=8C7A4E58FAF58272DA80A8691D449F7BE6998F8E weight=10",
    "198.51.100.77:443 orport=9001 id=22471F6AD9A37E87E096DA9EB87FFD810BD50006 "
    "ipv6=[2001:db8:f0::4d]:9001 weight=10",
    "198.51.100.78:9030 orport=8443 id=2677711A33F2E770D14429B1B924EA3D052C408D weight=10",
    "198.51.100.79:8080 orport=443 id=8309503A2022C31E94ACF234361A6978EE742C80 weight=5",
    "198.51.100.80:80 orport=8443 id=1777B77DDE91EDA833FB00FAA15EB9643553B691 "
    "ipv6=[2001:db8:f0::50]:8443 weight=10",
    "198.51.100.81:8080 orport=9001 id=DDCC1B9EF99E3AB2142303191027678F55338757 "
    "ipv6=[2001:db8:f0::51]:9001 weight=10",
    "198.51.100.82:9030 orport=443 id=9FD607148A9CE5F1CC67CB9EA5577F0C8B1BE3AB "
    "ipv6=[2001:db8:f0::52]:443 weight=10",
    "198.51.100.83:8080 orport=443 id=1A2B4687C557B06F4F1CB4EDB03F79112311818F weight=10",
    "198.51.100.84:443 orport=8443 id=4D7682E1DCBA75F59C17A2055E9FDB8B101E900B weight=10",
    "198.51.100.85:8080 orport=9050 id=4B511A598B08D70F4E2F81FFE35856EE85EC8E77 weight=10",
    "198.51.100.86:443 orport=9051 id=72AB4EB3932A82C47DDBDCD6EA30CD71DADBCE7F weight=20",
    "198.51.100.87:80 orport=9052 id=61A09CC939E62B4451191CBF92BD46AA79ADA473 weight=5",
    "198.51.100.88:80 orport=9001 id=162B4C76C62C65CE844D2588167D2381D0112EF4 "
    "ipv6=[2001:db8:f0::58]:9001 weight=10",
    "198.51.100.89:9030 orport=443 id=AA11F70A14D652BCD6F4F15C2BE49A74B75B021D weight=10",
    "198.51.100.90:443 orport=9001 id=E234D1E8E995C5B728408E8ECFEE55B4B140E1DF weight=20",
    "198.51.100.91:80 orport=443 id=168015179DCE4DB492318F977AFA24FF86D946D5 "
    "ipv6=[2001:db8:f0::5b]:443 weight=10",
    "198.51.100.92:80 orport=443 id=584BAB9651B9DBEFCCF250AD693237A8F8604B74 "
    "ipv6=[2001:db8:f0::5c]:443 weight=10",
    "198.51.100.93:9030 orport=9001 id=CB48F5728B61E680984A474D19975B55BAA67F82 "
    "ipv6=[2001:db8:f0::5d]:9001 weight=5",
    "198.51.100.94:9030 orport=443 id=76143EB1F09350BDB3CCB8F8AC3E390A5A6709FF weight=10",
    "198.51.100.95:80 orport=8443 id=487643FE8073DB455B321E0F510B3FC104647991 "
    "ipv6=[2001:db8:f0::5f]:8443 weight=10",
    "198.51.100.96:443 orport=9001 id=F856FCBF02185A246829D0E6A1F6D970F1EF5AB4 weight=10",
    "198.51.100.97:9030 orport=9055 id=1E7BDF7985BB75C0BBE9A906C960800F28E75897 weight=20",
    "198.51.100.98:9030 orport=9001 id=83FF59ECD395AE33177D4B6C95B28D3CC9AA5325 "
    "ipv6=[2001:db8:f0::62]:9001 weight=10",
    "198.51.100.99:80 orport=9050 id=374EDCDBC1EF8DD8EBB4388C9BA9F3F589BE1C22 "
    "ipv6=[2001:db8:f0::63]:9050 weight=10",
    "198.51.100.100:80 orport=9001 id=1F3B46A5A3EFBACE08558B9EF7FF2ABCF19E144B "
    "ipv6=[2001:db8:f0::64]:9001 weight=5",
    "198.51.100.101:80 orport=8443 id=45224E2BC4DEB02AAA2D2305E20B54673DCE9635 "
    "ipv6=[2001:db8:f1::1]:8443 weight=5",
    "198.51.100.102:80 orport=9053 id=F19E642136C6DAF332ED6CF070B618431B47A64D weight=10",
    "198.51.100.103:8080 orport=9001 id=EEB9B389EE52A967D66FC5964832F70FFEB44146 weight=20",
    "198.51.100.104:8080 orport=9001 id=03EE13BFE0B5B27B738B60A8D46D832C4E97E754 "
    "ipv6=[2001:db8:f1::4]:9001 weight=10",
    "198.51.100.105:9030 orport=9001 id=82D4886FF37CD227B7285677E5C21F9FAC5E2B86 weight=5",
    "198.51.100.106:9030 orport=8443 id=5F875DBF34757E03FC3DAD6C4698550965D1E266 "
    "ipv6=[2001:db8:f1::6]:8443 weight=10",
    "198.51.100.107:8080 orport=9001 id=EC5152C81A42FEBC00EF852E95E270B72F9F64A1 "
    "ipv6=[2001:db8:f1::7]:9001 weight=10",
    "198.51.100.108:80 orport=9001 id=E5F8E763D1DA6DBBC02864A1526F3ABC5FA0AC4D weight=10",
    "198.51.100.109:80 orport=9001 id=A819C40792DEDA9E5D7040E48BB6CFE844F48BB4 "
    "ipv6=[2001:db8:f1::9]:9001 weight=10",
    "198.51.100.110:9030 orport=443 id=3FB5D38D26CFBDE4038F8BC3DA39A3C7C21A8549 weight=5",
    "198.51.100.111:80 orport=9001 id=FCFD6F1C9D9EC27B26494C6CB4DA4B2B973CAB9F "
    "ipv6=[2001:db8:f1::b]:9001 weight=20",
    "198.51.100.112:9030 orport=8443 id=8E388E0A455420F818EE4F006A05F47B8F3E6383 weight=10",
    "198.51.100.113:80 orport=443 id=FFF3CBB9BC484AAA68B12CD8A55CD7CAF8434335 weight=10",
    "198.51.100.114:80 orport=9001 id=B9E5DF0AF11604BAEA482E0D37CC68CBFA1E89D5 "
    "ipv6=[2001:db8:f1::e]:9001 weight=10",
    "198.51.100.115:8080 orport=9052 id=A9F42BBD2B981BF56409951726C4F5D156CA1FB2 "
    "ipv6=[2001:db8:f1::f]:9052 weight=10",
    "198.51.100.116:9030 orport=9053 id=BC1DF43F09ED4C2390DEBA41E2CEA50959D1C392 weight=5",
    "198.51.100.117:80 orport=9001 id=00778B273C7AFC0C64E7D0FE8452F993B57BA6F7 weight=20",
    "198.51.100.118:80 orport=9055 id=EF3E89EF4040D9FAF0EB0401B9800D1C37A33FDF "
    "ipv6=[2001:db8:f1::12]:9055 weight=10",
    "198.51.100.119:9030 orport=9056 id=20C11B3F09F7DAFA8CE8518B7D6FDC493547700B weight=10",
    "198.51.100.120:443 orport=9001 id=1E3A88493B11BEAA1F81C4D7652E90CD5915C4D2 "
    "ipv6=[2001:db8:f1::14]:9001 weight=10",
    "203.0.113.1:9030 orport=9051 id=A1FD88A3CC60963A5D41F8DE89841313AEE0446B weight=10",
    "203.0.113.2:9030 orport=8443 id=0876BFFC9CE260A70C0089A4A553C943962FF955 weight=10",
    "203.0.113.3:80 orport=443 id=62FB5ACB4B2B77075D0904525158105B702D48B9 "
    "ipv6=[2001:db8:f1::17]:443 weight=10",
    "203.0.113.4:80 orport=8443 id=BD059F21D2A17CDFA539EAF1D028AE5B8451A26C "
    "ipv6=[2001:db8:f1::18]:8443 weight=10",
    "203.0.113.5:8080 orport=9055 id=420962413FE5A03959B90387DE8A9F34296806F5 weight=10",
    "203.0.113.6:8080 orport=8443 id=DD1010E3EE461ECCB7BB7E8F5F7BB45D907143E6 "
    "ipv6=[2001:db8:f1::1a]:8443 weight=10",
    "203.0.113.7:80 orport=9001 id=9EA426FE069F0A2C33E7A5CB7B2EC3E7EDF7B8C4 weight=10",
    "203.0.113.8:80 orport=443 id=BFF57880C9A4EA04C8B8F538E14AEA92ADBB1B5D weight=10",
    "203.0.113.9:80 orport=9052 id=C4307FD611416D7E5938618C51F8D94C57A12007 weight=20",
    "203.0.113.10:80 orport=9053 id=420C9EF7668A541DA9987908DA7171CACE2D864D weight=20",
    "203.0.113.11:9030 orport=9001 id=750560015DC24294135EFA30CA9130F1B191C2CB weight=10",
    "203.0.113.12:80 orport=443 id=D32C2D3466BE85455BED7B54C360F96E85891D61 weight=20",
    "203.0.113.13:80 orport=9056 id=C0D25CB47932B7266174D58C1A7E843770726C1D weight=10",
    "203.0.113.14:8080 orport=9001 id=621EC45BC425823DDD3C16331DF83705203AC963 weight=10",
    "203.0.113.15:80 orport=8443 id=DA0CF89EB77836A21194602236940D841B691FB4 "
    "ipv6=[2001:db8:f1::23]:8443 weight=5",
    "203.0.113.16:443 orport=9001 id=40B84DF64B1326534F0C09544A3F0327A5C952EF weight=10",
    "203.0.113.17:443 orport=9053 id=1451EE450EC7FC000FB33614A56011D8D2C78D2D weight=10",
    "203.0.113.18:9030 orport=9001 id=6F8D33D5DCA07E1E4B0B576F6A2A36F06FCF2C3B weight=10",
    "203.0.113.19:9030 orport=9055 id=5C20D23CC7B3AC175FFCB13E992DB9570507F658 weight=10",
    "203.0.113.20:80 orport=443 id=8159C7679C7F33EA1EEE87AAFD847C04D35EF276 "
    "ipv6=[2001:db8:f1::28]:443 weight=5",
    "203.0.113.21:443 orport=9001 id=178306CDD62043C737D67301EF52BC1165970256 weight=10",
    "203.0.113.22:8080 orport=8443 id=3723DA0EF76119F3964634C6475D04C952E9D52F weight=10",
    "203.0.113.23:8080 orport=8443 id=FFCAF7C5E862A648C7CF57B4158D0C895B3C8F9E "
    "ipv6=[2001:db8:f1::2b]:8443 weight=10",
    "203.0.113.24:443 orport=9001 id=D06A09BD8893601E1CFDA8A99C59D94C3227C215 weight=10",
    "203.0.113.25:9030 orport=9054 id=BD1E4FC52ECB726F212125B9005E568C2563AF59 weight=10",
    "203.0.113.26:80 orport=9001 id=8C8BD840C5A287879BECB843DB69E1CFB3F03F71 weight=20",
    "203.0.113.27:9030 orport=443 id=DBEE571E8918DA3A875E37B021038F66FBCD43E0 weight=10",
    "203.0.113.28:80 orport=443 id=96BDCBC9CFC4CC81BF8FE2CAFA8AAAE28EB19D1E weight=10",
    "203.0.113.29:443 orport=9051 id=030FA109CDA0CFA68722C52ED9773ED79DE23341 weight=10",
    "203.0.113.30:80 orport=443 id=271202B5A346010515583C1DC6DB6F716A8C7C72 "
    "ipv6=[2001:db8:f1::32]:443 weight=10",
    "203.0.113.31:80 orport=443 id=235702DD78D8C33D6D96D4A94A7FE2644F86ED57 weight=10",
    "203.0.113.32:80 orport=9001 id=4E8ED54093940AF373F18264BF8B0988ABD2FFD4 weight=10",
    "203.0.113.33:8080 orport=9055 id=4FD81E4002231D70F392EFC41597E8A9470FFCA4 "
    "ipv6=[2001:db8:f1::35]:9055 weight=10",
    "203.0.113.34:9030 orport=8443 id=83A100D1FC0E12E05E001ED264D152DB63988F6C "
    "ipv6=[2001:db8:f1::36]:8443 weight=10",
    "203.0.113.35:9030 orport=443 id=267060CCDB2AA2F98F56408B1F0D7D2DEECCE776 weight=10",
    "203.0.113.36:9030 orport=8443 id=9E7D1A3E61A91E0EAAB13128D2D5765F72913D46 weight=20",
    "203.0.113.37:80 orport=443 id=C027ECA60577EB44D81FF59FE62BC0F26D2268B3 weight=20",
    "203.0.113.38:443 orport=9001 id=EF7E708AA4E24158C8669145815E83D96B7922AA weight=10",
    "203.0.113.39:9030 orport=8443 id=8F56E073C1602944B4310330F0E82DC3A86F24E4 weight=5",
    "203.0.113.40:8080 orport=443 id=15D260583244419BA06434FD528418871D7A2FF0 weight=10",
    "203.0.113.41:80 orport=9056 id=F03DE7983AE6A9D514D477D2266615DE15837FA3 "
    "ipv6=[2001:db8:f1::3d]:9056 weight=10",
    "203.0.113.42:8080 orport=8443 id=E72D0196F32122CA68F1BD7C0227394CC99D0C58 weight=10",
    "203.0.113.43:9030 orport=9001 id=3645BDB6B7492DC5E4FE4D2C498E2FB0A85AB79B weight=10",
    "203.0.113.44:9030 orport=9001 id=F5C857F68157DA7329A23CA377B91DA2027166D4 "
    "ipv6=[2001:db8:f1::40]:9001 weight=10",
    "203.0.113.45:8080 orport=8443 id=7E6F8ABFE5013089E9CAF893BDA9CB9F8A2C864F weight=10",
    "203.0.113.46:9030 orport=443 id=EFC62D69ACB70E731384D26E93112BFE0A687DF1 weight=5",
    "203.0.113.47:80 orport=443 id=D7B34B59F073E998CE784065C8C01B11FD9DCC19 weight=20",
    "203.0.113.48:9030 orport=9001 id=04CCCA6557C61CB7530051BC3CEE431A5E246525 weight=10",
    "203.0.113.49:443 orport=9050 id=8DCA021BA519864DF5C3E659CD96114368331360 weight=10",
    "203.0.113.50:80 orport=9001 id=83A5BE0D4A39ABBDE0AC76BF482024045A5D2A61 weight=20",
    "203.0.113.51:80 orport=8443 id=F965F35E13A106307FA7FBAE91FC2CDABB8A06BF weight=20",
    "203.0.113.52:443 orport=9001 id=D28DD8AB421CF80402F3F3D4393B24173C07BEB0 weight=10",
    "203.0.113.53:9030 orport=443 id=41822592C70D18BB3C2ED2D515FF41B4C4F5953E "
    "ipv6=[2001:db8:f1::49]:443 weight=5",
    "203.0.113.54:8080 orport=443 id=F5A9AA04AF4AC536681D0F47F4AA8933E0F133DC weight=5",
    "203.0.113.55:8080 orport=9001 id=E58E791DE91BC85461070E1ADA87C8F8C6F6C4E8 weight=10",
    "203.0.113.56:9030 orport=443 id=1DD46464902F8FC57F1A903118247F2A1242828E weight=10",
    "203.0.113.57:9030 orport=443 id=360AE1AA7F39FDE23A8BD3294B68D66873676DCF weight=20",
    nullptr,
};

/* ---- Globals ---- */

static or_options_t *&global_options = config_installed_options_;
// The record that options_dump compares with in its minimal mode. It is owned here, is null until
// options_set_defaults is first called, and is freed by the next call of that function or by
// config_free_all.
static or_options_t *global_default_options = nullptr;

/* The thread that installs options, the only one that may read global_options without a lock;
 * 0 before the first installation. */
static std::atomic<unsigned long> options_owner_thread{0};
/* protocol_warn_severity() as of the last installation, for the other threads. */
static std::atomic<int> protocol_warn_severity_copy{LOG_INFO};

/* ---- Accessors ---- */

or_options_t *get_options_mutable(void)
{
    // The pointer is null before the first installation and again after config_free_all. Code that
    // may run at such a time has to use options_get_current_or_null and test the result.
    mox_assert(global_options);
    return global_options;
}

/* The thread is compared first: another thread must not even read the pointer, which the owner
 * may be replacing. */
static bool options_are_ours(void)
{
    // Relaxed order is enough for the id. The comparison can succeed only in a thread that stored
    // its own id in options_swap_current_, and a thread sees its own writes in order. The null
    // test is still needed: the id stays set after config_free_all has cleared the record, and
    // after a null record has been swapped in.
    return options_owner_thread.load(std::memory_order_relaxed) == mox_get_thread_id() &&
           global_options != nullptr;
}

// The one place where the option is turned into a severity, used both for the direct reading and
// for the copy, so that all threads follow the same rule.
static int protocol_warn_severity_of(const or_options_t *options)
{
    return options->ProtocolWarnings ? LOG_WARN : LOG_INFO;
}

// Can be called from any thread and before any options exist. The thread that installs options
// gets its answer from the current record; the others get the copy, which is LOG_INFO until the
// first installation.
int protocol_warn_severity(void)
{
    if (options_are_ours())
        return protocol_warn_severity_of(global_options);
    // The copy is a single atomic integer, so a reader gets either the old or the new severity,
    // never a mixture. No other data is published along with it, hence the relaxed order. It can
    // lag behind the record until config_note_protocol_warnings runs again.
    return protocol_warn_severity_copy.load(std::memory_order_relaxed);
}

// Brings the copy for the other threads up to date with the current record. options_swap_current_
// calls it at each exchange; code that changes ProtocolWarnings inside the installed record has to
// call it too, or the other threads keep the old severity.
void config_note_protocol_warnings(void)
{
    // With no record there is nothing to read, so the copy keeps its last value. A thread that
    // does not own the options must not read the record at all.
    if (!options_are_ours())
        return;
    protocol_warn_severity_copy.store(protocol_warn_severity_of(global_options),
                                      std::memory_order_relaxed);
}

const char *get_short_version(void)
{
    return MOX_VERSION;
}

/* This build records no source revision, so the full version is the short one. */
const char *get_version(void)
{
    return MOX_VERSION;
}

// The detected count is not written back to the record, so NumCPUs stays 0 there, a dump still
// shows what was configured, and each call with 0 detects anew.
int get_num_cpus(const or_options_t *options)
{
    // Zero is the default in the option table, so detection is the usual path and a configured
    // number is the exception.
    if (options->NumCPUs == 0) {
        int n = compute_num_cpus();
        // A failed detection, reported as zero or a negative number, counts as one processor. A
        // caller can thus divide by the result or start that many workers without a test of its
        // own.
        return n > 0 ? n : 1;
    }
    return options->NumCPUs;
}

// Works the folder out on the first call and keeps it for the rest of the process's life. Later
// changes of the environment have no effect, and the returned pointer stays valid because the
// string is not touched again once it is set.
const char *get_conf_root(void)
{
    static std::string root;
    // A string that is not empty marks the work as done. Each branch below leaves at least one
    // character in it, the last one falling back to ".", so the search and its warning happen
    // once.
    if (!root.empty())
        return root.c_str();
    // Either variable may be missing, in which case getenv gives null; the conditions below test
    // the pointer before they read the first character.
    const char *xdg = getenv("XDG_DATA_HOME");
    const char *home = getenv("HOME");
    /* A relative XDG_DATA_HOME is to be ignored, as the base-directory rules say. */
    if (xdg && xdg[0] == '/') {
        // With XDG_DATA_HOME set to /srv/data the folder is /srv/data/mox, and HOME is not looked
        // at.
        root = std::string(xdg) + "/mox";
    } else if (home && home[0] == '/') {
        // This is the base-directory default for when XDG_DATA_HOME is unset or was passed over as
        // relative. With HOME set to /root the result is /root/.local/share/mox. A relative HOME
        // is not used either, since its meaning would change with the working directory.
        root = std::string(home) + "/.local/share/mox";
    } else {
        // Called with a null buffer and size 0, the C library allocates a buffer that is large
        // enough, and the caller has to free it. The result is null on failure, for instance when
        // the working directory has been removed.
        char *cwd = getcwd(nullptr, 0);
        // The path is copied into the string, so the buffer can go at once. Unlike the other two
        // branches this one adds no "mox" folder: the working directory itself is used.
        root = cwd ? cwd : ".";
        // The buffer came from the C library's allocator, so it goes back with plain free and not
        // with mox_free. A null pointer is allowed here.
        free(cwd);
        // The log line comes after root is set so that it can show the folder that was chosen.
        log_warn(LD_CONFIG,
                 "I couldn't find your application data folder: is HOME set? Defaulting to "
                 "\"%s\"",
                 root.c_str());
    }
    return root.c_str();
}

// Joins the pieces in a string and hands out a copy. With the data directory /var/lib/mox, sub1
// "keys", sub2 "old" and suffix ".tmp" it gives /var/lib/mox/keys/old.tmp. Nothing is looked up on
// disk and no directory is created; the three macros in the header leave out the pieces they do
// not need by passing null.
char *options_get_datadir_fname2_suffix(const or_options_t *options, const char *sub1,
                                        const char *sub2, const char *suffix)
{
    mox_assert(options);
    // The table gives DataDirectory no default, so a record needs a value from the configuration
    // or from a later step before a path can be built from it.
    mox_assert(options->DataDirectory);
    // A sub2 without sub1 would end up directly under the data directory, one level higher than
    // the caller meant, so it is refused instead of being joined.
    mox_assert(sub1 || !sub2);
    std::string name = options->DataDirectory;
    if (sub1)
        name += std::string("/") + sub1;
    if (sub2)
        name += std::string("/") + sub2;
    // The suffix is added without a slash, so it extends the last piece: "state" with ".new"
    // becomes "state.new". With neither sub1 nor sub2 it extends the name of the data directory
    // itself, giving a neighbour of that directory and not a file inside it.
    if (suffix)
        name += suffix;
    // The local string ends with this function, so the caller gets its own copy, made with the
    // project's allocator.
    return mox_strdup(name.c_str());
}

// For logging a client's address or destination. It is hidden at the strictest level and shown at
// the others. The result is either a literal or the pointer passed in, so it must not be freed and
// is valid no longer than address is.
const char *safe_str_client(const char *address)
{
    mox_assert(address);
    // Goes through get_options, so a record must already be installed. It reads SafeLogging_, a
    // member of its own that is not in the option table; the table's SafeLogging holds the
    // configured text.
    if (get_options()->SafeLogging_ == SAFELOG_SCRUB_ALL)
        return "[scrubbed]";
    return address;
}

// The stricter partner of safe_str_client: it hides the address unless scrubbing is turned off
// altogether. At a level between the two extremes this function hides what safe_str_client would
// still show, so choosing between them decides what ends up in the log.
const char *safe_str(const char *address)
{
    mox_assert(address);
    if (get_options()->SafeLogging_ != SAFELOG_SCRUB_NONE)
        return "[scrubbed]";
    return address;
}

// Follows the same rule as safe_str_client, but text that is shown goes through escaped first. Use
// it for strings that came from outside, which may hold control characters or line breaks that
// would garble the log.
const char *escaped_safe_str_client(const char *address)
{
    mox_assert(address);
    // The level is tested first, so hidden text is not escaped for nothing. The literal needs no
    // escaping.
    if (get_options()->SafeLogging_ == SAFELOG_SCRUB_ALL)
        return "[scrubbed]";
    return escaped(address);
}

// Follows the rule of safe_str and escapes what it shows. The result comes from escaped or is a
// literal; unlike with safe_str, it is not simply the pointer that was passed in.
const char *escaped_safe_str(const char *address)
{
    mox_assert(address);
    if (get_options()->SafeLogging_ != SAFELOG_SCRUB_NONE)
        return "[scrubbed]";
    return escaped(address);
}

/* Validation caps the rates far below 2^32; saturating keeps an unchecked record from wrapping
 * to a tiny rate. */
static uint32_t saturate_u32(uint64_t v)
{
    // The comparison is made in 64 bits, before the cast can drop the upper half. A rate of
    // 4294968296, which is 2^32 + 1000, becomes 4294967295; the cast alone would have made it
    // 1000.
    return v > UINT32_MAX ? UINT32_MAX : (uint32_t)v;
}

// The rate is the smallest of the limits that are in force. With BandwidthRate 1000000,
// MaxAdvertisedBandwidth 800000 and RelayBandwidthRate 500000 the result is 500000; with
// RelayBandwidthRate 0 it is 800000. Each step can only lower the value, so the order of the steps
// does not matter.
uint32_t get_effective_bwrate(const or_options_t *options)
{
    uint64_t bw = options->BandwidthRate;
    // MaxAdvertisedBandwidth has no special value: unlike the relay limit below, a 0 here is taken
    // literally and gives a rate of 0.
    if (bw > options->MaxAdvertisedBandwidth)
        bw = options->MaxAdvertisedBandwidth;
    // Zero, the default, means that no separate relay limit is set. Without the first test, a
    // configuration that leaves the option alone would get a rate of 0.
    if (options->RelayBandwidthRate > 0 && bw > options->RelayBandwidthRate)
        bw = options->RelayBandwidthRate;
    return saturate_u32(bw);
}

// The counterpart of get_effective_bwrate for bursts. MaxAdvertisedBandwidth plays no part here,
// so the burst can be larger than the rate even when both are configured alike.
uint32_t get_effective_bwburst(const or_options_t *options)
{
    uint64_t bw = options->BandwidthBurst;
    // As with the rate, zero stands for a limit that is not set and must not be taken as the
    // smaller value.
    if (options->RelayBandwidthBurst > 0 && bw > options->RelayBandwidthBurst)
        bw = options->RelayBandwidthBurst;
    return saturate_u32(bw);
}

// Tells whether the country database is needed, and why. reason_out may be null; otherwise it
// receives a static text that the caller must not free. It is left untouched when the answer is 0,
// so a caller may read it only after a 1.
int options_need_geoip_info(const or_options_t *options, const char **reason_out)
{
    // One list that names a country is enough, and the search stops at the first one found. A new
    // option that holds a set of nodes and accepts countries has to be added here, or its
    // countries would not cause the database to be asked for.
    const int routerset_usage = config_routerset_needs_geoip(options->EntryNodes) ||
                                config_routerset_needs_geoip(options->ExitNodes) ||
                                config_routerset_needs_geoip(options->ExcludeExitNodes) ||
                                config_routerset_needs_geoip(options->ExcludeNodes) ||
                                config_routerset_needs_geoip(options->WebgateRendezvousPoints);
    // Both settings are needed. BridgeRecordUsageByCountry is on by default, so setting
    // BridgeRelay alone already makes the database necessary.
    const int bridge_usage = options->BridgeRelay && options->BridgeRecordUsageByCountry;
    // The node lists come first, so when both grounds apply the caller hears about the lists and
    // not about the bridge statistics.
    if (routerset_usage) {
        if (reason_out)
            *reason_out = "We've been configured to use (or avoid) nodes in certain countries, and "
                          "we need GEOIP information to figure out which ones they are.";
        return 1;
    }
    if (bridge_usage) {
        if (reason_out)
            *reason_out = "We've been configured to see which countries can access us as a bridge, "
                          "and we need GEOIP information to tell which countries clients are in.";
        return 1;
    }
    return 0;
}

/* ---- Records ---- */

or_options_t *options_new(void)
{
    // The defaults come from the live table. After apply_testing_network_defaults a new record
    // starts with a V3AuthVotingInterval of 5 minutes instead of 1 hour.
    return static_cast<or_options_t *>(config_new(&options_format));
}

// Puts the defaults into a record that already exists, where options_new also makes the record.
// Both work from the same options_format and so give the same values.
void options_init(or_options_t *options)
{
    config_init(&options_format, options);
}

// Frees the derived and command-line members by hand, because they have no row in the option table
// and the engine does not know them. A new member that owns memory and has no row must be added
// here, or it leaks each time a record is replaced.
void or_options_free(or_options_t *options)
{
    if (!options)
        return;
    config_routerset_free(options->ExcludeExitNodesUnion_);
    // The list is null until the families have been worked out, so a record that was never
    // validated gets past this point. The list owns its sets: they are freed first, while the list
    // can still be walked, and then the list itself.
    if (options->NodeFamilySets) {
        SMARTLIST_FOREACH(options->NodeFamilySets, routerset_t *, rs, config_routerset_free(rs));
        smartlist_free(options->NodeFamilySets);
    }
    // Derived from BridgePassword and kept in a member without a row, so it is released here and
    // not by config_free.
    mox_free(options->BridgePassword_AuthDigest_);
    /* The argument of --hash-password is a password. */
    if (options->command_arg)
        memwipe(options->command_arg, 0, strlen(options->command_arg));
    // The free has to follow the wipe: after it the bytes are no longer ours to write, and the
    // password would stay behind in the heap. The wipe is skipped for a null argument because
    // strlen cannot take one.
    mox_free(options->command_arg);
    mox_free(options->master_key_fname);
    // This comes last, since it gives up the record from which the lines above read their
    // pointers.
    config_free(&options_format, options);
}

// Chooses what the record is compared with and whether unchanged options are left out; config_dump
// does the writing. The switch sets both values together, so a new mode has to decide on both.
char *options_dump(const or_options_t *options, int how_to_dump)
{
    const or_options_t *use_defaults = nullptr;
    int minimal = 0;
    switch (how_to_dump) {
    case OPTIONS_DUMP_MINIMAL:
        // Before options_set_defaults has been called this is null, and the call below then gets
        // the same arguments as in the OPTIONS_DUMP_DEFAULTS mode.
        use_defaults = global_default_options;
        minimal = 1;
        break;
    case OPTIONS_DUMP_DEFAULTS:
        // use_defaults stays null here, which leaves the built-in defaults as the thing to compare
        // with.
        minimal = 1;
        break;
    case OPTIONS_DUMP_ALL:
        break;
    default:
        // The mode is chosen by the calling code and not by the user, so an unknown one is logged
        // as a program error. The caller still has to be ready for the null that follows.
        log_warn(LD_BUG, "Bogus value for how_to_dump==%d", how_to_dump);
        return nullptr;
    }
    return config_dump(&options_format, use_defaults, options, minimal, 0);
}

// Reads the pointer without the assertion of get_options_mutable, for code that may run before the
// first installation. It takes no lock, so it belongs in the thread that installs options, like
// any direct use of global_options.
const or_options_t *options_get_current_or_null(void)
{
    return global_options;
}

const or_options_t *options_get_defaults(void)
{
    return global_default_options;
}

// Takes ownership of defaults and frees the record it replaces, so pointers obtained earlier from
// options_get_defaults are invalid afterwards. The argument must not be the record that is already
// stored, because that one is freed first. Null is accepted and leaves no such record.
void options_set_defaults(or_options_t *defaults)
{
    or_options_free(global_default_options);
    global_default_options = defaults;
}

// Says yes to whatever option_get_canonical_name can resolve. That includes other spellings and
// obsolete names, so a 1 does not mean that the option is stored anywhere.
int option_is_recognized(const char *key)
{
    return option_get_canonical_name(key) != nullptr;
}

// Resolves a key in two steps: the abbreviation list first, then the table. BandwidthRateBytes
// becomes BandwidthRate in the first step and is found in the second. The result is the table's
// own literal, not a piece of key, so it outlives key and must not be freed.
const char *option_get_canonical_name(const char *key)
{
    const char *full = config_expand_abbrev(&options_format, key, 0, 0);
    // By the table's rule on order, a beginning is enough if no row has the exact name: "Exclude"
    // gives ExcludeNodes, because that row stands before ExcludeExitNodes. Moving rows can
    // therefore change what a shortened key means.
    const config_var_t *var = config_find_option(&options_format, full);
    return var ? var->name : nullptr;
}

// The key goes to the engine as it was given. Unlike in option_get_canonical_name, no abbreviation
// is expanded here first.
config_line_t *option_get_assignment(const or_options_t *options, const char *key)
{
    return config_get_assigned_option(&options_format, options, key, 1);
}

// Speaks of the live table and not of the current record. The two can differ: a record built
// before the defaults were replaced keeps the ordinary values even when this returns 1.
int options_using_testing_network_defaults(void)
{
    return testing_network_defaults_applied;
}

// Copies the constant table over the live one, element by element in the same storage, so the
// pointer in options_format stays valid. The flag is reset along with it. Records that already
// exist keep the values they were built with.
void options_restore_builtin_defaults_for_testing(void)
{
    option_vars_live_ = std::to_array(option_vars_);
    testing_network_defaults_applied = 0;
}

/* Replaces the row defaults by those of a test network, for good. */
void apply_testing_network_defaults(void)
{
    for (const config_var_t *new_var = testing_mox_network_defaults; new_var->name; ++new_var) {
        // The lookup goes through options_format and so finds the row in the live table, which is
        // writable; option_vars_ is constant and keeps the original defaults for a later restore.
        config_var_t *old_var = config_find_option_mutable(&options_format, new_var->name);
        mox_assert(old_var);
        // Only the default text changes; the row keeps its type and member.
        // ClientBootstrapConsensusMaxDownloadTries goes from "7" to "80", for example. Records
        // that already exist do not follow, so the caller has to build a new one before the change
        // has any effect. The text is a literal and needs no copy.
        old_var->initvalue = new_var->initvalue;
    }
    // Running the function again would write the same values, so a second call changes nothing.
    // Records built from now on also carry UsingTestNetworkDefaults_ as 1, since that row is one
    // of those replaced.
    testing_network_defaults_applied = 1;
}

// The form in which the engine calls the validator: it handles records of any kind and passes them
// as untyped pointers. The casts hold because options_format, which names this function, describes
// or_options_t and nothing else. The old and the default records become const on the way, so
// validation can change only the new one.
int options_validate_cb(void *old_options, void *options, void *default_options, int from_setconf,
                        char **msg)
{
    return options_validate(static_cast<const or_options_t *>(old_options),
                            static_cast<or_options_t *>(options),
                            static_cast<const or_options_t *>(default_options), from_setconf, msg);
}

// Exchanges the current record without freeing anything. The old record, null at the first call,
// goes back to the caller, who owns it from then on and can put it back with a second call if the
// new options cannot be carried out.
or_options_t *options_swap_current_(or_options_t *new_val)
{
    or_options_t *old = global_options;
    // Makes the calling thread the owner of the options. It has to happen before
    // config_note_protocol_warnings below, which does nothing when called by a thread that is not
    // the owner.
    options_owner_thread.store(mox_get_thread_id(), std::memory_order_relaxed);
    global_options = new_val;
    // Comes after the exchange so that it reads the new record. When a null record is swapped in
    // it returns early, and the other threads keep the previous severity.
    config_note_protocol_warnings();
    return old;
}

/* The version texts are static, so there is nothing of them to free. */
void config_free_all(void)
{
    // The modules that act on the options are cleaned up first, while the records still exist.
    // Nothing may call get_options once the first record below is gone.
    config_act_free_all();
    config_ports_free_all();
    or_options_free(global_options);
    // Clearing the pointer makes protocol_warn_severity fall back on its copy, so messages logged
    // during the rest of the shutdown do not touch freed memory.
    global_options = nullptr;
    or_options_free(global_default_options);
    // With both pointers null, a second call frees no record twice, because or_options_free
    // accepts null; options_set_defaults can be used again as well.
    global_default_options = nullptr;
    config_load_free_all();
}
