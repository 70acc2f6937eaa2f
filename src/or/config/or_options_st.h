/* The options record and the enums of its parsed options. */
#ifndef MOX_OR_CONFIG_OR_OPTIONS_ST_H
#define MOX_OR_CONFIG_OR_OPTIONS_ST_H

#include <cstdint>

#include "common/address.h"
#include "common/smartlist.h"
#include "or/or.h"

struct config_line_t;
struct routerset_t;

#define OR_OPTIONS_MAGIC 9090909u

/* What the process was asked to do. */
enum mox_cmd_t {
    CMD_RUN_MOX = 0,
    CMD_LIST_FINGERPRINT = 1,
    CMD_HASH_PASSWORD = 2,
    CMD_VERIFY_CONFIG = 3,
    CMD_RUN_UNITTESTS = 4,
    CMD_DUMP_CONFIG = 5,
    CMD_KEYGEN = 6,
};

/* Bits of AllowInvalid_. */
#define ALLOW_INVALID_ENTRY 1
#define ALLOW_INVALID_EXIT 2
#define ALLOW_INVALID_MIDDLE 4
#define ALLOW_INVALID_RENDEZVOUS 8
#define ALLOW_INVALID_INTRODUCTION 16

enum { TPT_DEFAULT = 0, TPT_PF_DIVERT = 1, TPT_IPFW = 2, TPT_TPROXY = 3 };
enum { ACCT_MAX = 0, ACCT_SUM = 1, ACCT_IN = 2, ACCT_OUT = 3 };
enum { SAFELOG_SCRUB_ALL = 0, SAFELOG_SCRUB_RELAY = 1, SAFELOG_SCRUB_NONE = 2 };
enum { FORCE_PASSPHRASE_AUTO = 0, FORCE_PASSPHRASE_ON = 1, FORCE_PASSPHRASE_OFF = 2 };

/* The whole configuration. The record owns every text, list and router set in it. The option
 * table in config.cpp sets the first group of members, one per live option in table order (the
 * onion-service rows share RendConfigLines); the members after it are derived or come from the
 * command line. */
struct or_options_t {
    uint32_t magic_; /* OR_OPTIONS_MAGIC */

    /* ---- Members set by option rows ---- */
    uint64_t AccountingMax; /* bytes */
    char *AccountingRule_option;
    char *AccountingStart;
    char *Address;
    int AllowDotExit;
    smartlist_t *AllowInvalidNodes; /* owned strings */
    int AllowNonRFC953Hostnames;
    int AllowSingleHopCircuits;
    int AllowSingleHopExits;
    config_line_t *AlternateBridgeAuthority;
    config_line_t *AlternateDirAuthority;
    int AssumeReachable;
    config_line_t *AuthDirBadExit;
    smartlist_t *AuthDirBadExitCCs; /* owned strings */
    config_line_t *AuthDirInvalid;
    smartlist_t *AuthDirInvalidCCs;   /* owned strings */
    uint64_t AuthDirFastGuarantee;    /* bytes */
    uint64_t AuthDirGuardBWGuarantee; /* bytes */
    int AuthDirPinKeys;
    config_line_t *AuthDirReject;
    smartlist_t *AuthDirRejectCCs; /* owned strings */
    int AuthDirListBadExits;
    int AuthDirMaxServersPerAddr;
    int AuthDirMaxServersPerAuthAddr;
    int AuthDirHasIPv6Connectivity;
    int AuthoritativeDir;
    int AutomapHostsOnResolve;
    smartlist_t *AutomapHostsSuffixes; /* owned strings */
    int AvoidDiskWrites;
    uint64_t BandwidthBurst; /* bytes */
    uint64_t BandwidthRate;  /* bytes */
    int BridgeAuthoritativeDir;
    config_line_t *Bridges;
    char *BridgePassword;
    int BridgeRecordUsageByCountry;
    int BridgeRelay;
    int CellStatistics;
    int LearnCircuitBuildTimeout;
    int CircuitBuildTimeout;  /* seconds */
    int CircuitIdleTimeout;   /* seconds */
    int CircuitStreamTimeout; /* seconds */
    double CircuitPriorityHalflife;
    int ClientDNSRejectInternalAddresses;
    int ClientOnly;
    int ClientPreferIPv6ORPort;  /* -1 for "auto" */
    int ClientPreferIPv6DirPort; /* -1 for "auto" */
    int ClientRejectInternalAddresses;
    config_line_t *ClientTransportPlugin;
    int ClientUseIPv6;
    int ClientUseIPv4;
    char *ConsensusParams;
    int ConnLimit;
    int ConnDirectionStatistics;
    int ConstrainedSockets;
    uint64_t ConstrainedSockSize; /* bytes */
    char *ContactInfo;
    config_line_t *ControlListenAddress;
    config_line_t *ControlPort_lines;
    int ControlPortFileGroupReadable;
    char *ControlPortWriteToFile;
    config_line_t *ControlSocket;
    int ControlSocketsGroupWritable;
    int SocksSocketsGroupWritable;
    int CookieAuthentication;
    int CookieAuthFileGroupReadable;
    char *CookieAuthFile;
    int CountPrivateBandwidth;
    char *DataDirectory;
    int DataDirectoryGroupReadable;
    int DisableNetwork;
    int DirAllowPrivateAddresses;
    int TestingAuthDirTimeToLearnReachability; /* seconds */
    config_line_t *DirListenAddress;
    config_line_t *DirPolicy;
    config_line_t *DirPort_lines;
    char *DirPortFrontPage;
    int DirReqStatistics_option;
    config_line_t *DirAuthorities;
    int DirCache;
    double DirAuthorityFallbackRate;
    int DisableAllSwap;
    int DisableDebuggerAttachment;
    int DisableIOCP;
    config_line_t *DNSPort_lines;
    config_line_t *DNSListenAddress;
    int DownloadExtraInfo;
    int TestingEnableConnBwEvent;
    int TestingEnableCellStatsEvent;
    int TestingEnableTbEmptyEvent;
    int EnforceDistinctSubnets;
    routerset_t *EntryNodes;
    int EntryStatistics;
    int TestingEstimatedDescriptorPropagationTime; /* seconds */
    routerset_t *ExcludeNodes;
    routerset_t *ExcludeExitNodes;
    int ExcludeSingleHopRelays;
    routerset_t *ExitNodes;
    config_line_t *ExitPolicy;
    int ExitPolicyRejectPrivate;
    int ExitPortStatistics;
    int ExtendAllowPrivateAddresses;
    int ExitRelay; /* -1 for "auto" */
    config_line_t *ExtORPort_lines;
    char *ExtORPortCookieAuthFile;
    int ExtORPortCookieAuthFileGroupReadable;
    int ExtraInfoStatistics;
    config_line_t *FallbackDir;
    int UseDefaultFallbackDirs;
    int FascistFirewall;
    smartlist_t *FirewallPorts; /* owned strings */
    int FastFirstHopPK;         /* -1 for "auto" */
    int FetchDirInfoEarly;
    int FetchDirInfoExtraEarly;
    int FetchServerDescriptors;
    int FetchHidServDescriptors;
    int FetchUselessDescriptors;
    int GeoIPExcludeUnknown; /* -1 for "auto" */
    char *GeoIPFile;
    char *GeoIPv6File;
    int GuardLifetime; /* seconds */
    int HardwareAccel;
    int HeartbeatPeriod; /* seconds */
    char *AccelName;
    char *AccelDir;
    config_line_t *HashedControlPassword;
    config_line_t *RendConfigLines; /* the onion-service group, in file order */
    int HiddenServiceStatistics;
    config_line_t *HidServAuth;
    int CloseHSClientCircuitsImmediatelyOnTimeout;
    int CloseHSServiceRendCircuitsImmediatelyOnTimeout;
    char *HTTPProxy;
    char *HTTPProxyAuthenticator;
    char *HTTPSProxy;
    char *HTTPSProxyAuthenticator;
    int IPv6Exit;
    config_line_t *ServerTransportPlugin;
    config_line_t *ServerTransportListenAddr;
    config_line_t *ServerTransportOptions;
    int SigningKeyLifetime; /* seconds */
    char *Socks4Proxy;
    char *Socks5Proxy;
    char *Socks5ProxyUsername;
    char *Socks5ProxyPassword;
    int KeepalivePeriod;      /* seconds */
    int KeepBindCapabilities; /* -1 for "auto" */
    config_line_t *Logs;
    int LogMessageDomains;
    int LogTimeGranularity; /* milliseconds */
    int TruncateLogFile;
    char *SyslogIdentityTag;
    smartlist_t *LongLivedPorts; /* owned strings */
    config_line_t *AddressMap;
    uint64_t MaxAdvertisedBandwidth; /* bytes */
    int MaxCircuitDirtiness;         /* seconds */
    int MaxClientCircuitsPending;
    uint64_t MaxMemInQueues_raw; /* bytes */
    int MaxOnionQueueDelay;      /* milliseconds */
    int MinMeasuredBWsForAuthToIgnoreAdvertised;
    char *MyFamily;
    int NewCircuitPeriod; /* seconds */
    config_line_t *NATDListenAddress;
    config_line_t *NATDPort_lines;
    char *Nickname;
    int PredictedPortsRelevanceTime; /* seconds */
    int WarnUnsafeSocks;
    config_line_t *NodeFamilies;
    int NumCPUs;
    int NumDirectoryGuards;
    int NumEntryGuards;
    int OfflineMasterKey;
    config_line_t *ORListenAddress;
    config_line_t *ORPort_lines;
    config_line_t *OutboundBindAddress;
    int PathBiasCircThreshold;
    double PathBiasNoticeRate;
    double PathBiasWarnRate;
    double PathBiasExtremeRate;
    int PathBiasScaleThreshold;
    int PathBiasDropGuards; /* -1 for "auto" */
    int PathBiasUseThreshold;
    double PathBiasNoticeUseRate;
    double PathBiasExtremeUseRate;
    int PathBiasScaleUseThreshold;
    double PathsNeededToBuildCircuits;
    uint64_t PerConnBWBurst; /* bytes */
    uint64_t PerConnBWRate;  /* bytes */
    char *PidFile;
    int TestingMoxNetwork;
    uint64_t TestingMinExitFlagThreshold; /* bytes */
    uint64_t TestingMinFastFlagThreshold; /* bytes */
    int TestingLinkCertLifetime;          /* seconds */
    int TestingAuthKeyLifetime;           /* seconds */
    int TestingLinkKeySlop;               /* seconds */
    int TestingAuthKeySlop;               /* seconds */
    int TestingSigningKeySlop;            /* seconds */
    int OptimisticData;                   /* -1 for "auto" */
    int PortForwarding;
    char *PortForwardingHelper;
    int ProtocolWarnings;
    smartlist_t *PublishServerDescriptor; /* owned strings */
    int PublishHidServDescriptors;
    config_line_t *ReachableAddresses;
    config_line_t *ReachableDirAddresses;
    config_line_t *ReachableORAddresses;
    config_line_t *RecommendedVersions;
    config_line_t *RecommendedClientVersions;
    config_line_t *RecommendedServerVersions;
    config_line_t *RecommendedPackages;
    int RefuseUnknownExits;            /* -1 for "auto" */
    smartlist_t *RejectPlaintextPorts; /* owned strings */
    uint64_t RelayBandwidthBurst;      /* bytes */
    uint64_t RelayBandwidthRate;       /* bytes */
    int RendPostPeriod;                /* seconds */
    int RephistTrackTime;              /* seconds */
    int RunAsDaemon;
    int Sandbox;
    char *SafeLogging;
    int SafeSocks;
    int ServerDNSAllowBrokenConfig;
    int ServerDNSAllowNonRFC953Hostnames;
    int ServerDNSDetectHijacking;
    int ServerDNSRandomizeCase;
    char *ServerDNSResolvConfFile;
    int ServerDNSSearchDomains;
    smartlist_t *ServerDNSTestAddresses; /* owned strings */
    uint64_t SchedulerLowWaterMark__;    /* bytes */
    uint64_t SchedulerHighWaterMark__;   /* bytes */
    int SchedulerMaxFlushCells__;
    int ShutdownWaitLength; /* seconds */
    config_line_t *SocksListenAddress;
    config_line_t *SocksPolicy;
    config_line_t *SocksPort_lines;
    int SocksTimeout;   /* seconds */
    int SSLKeyLifetime; /* seconds */
    int StrictNodes;
    int TestSocks;
    int TokenBucketRefillInterval; /* milliseconds */
    int WebgateMode;
    routerset_t *WebgateRendezvousPoints;
    char *TLSECGroup;
    smartlist_t *TrackHostExits; /* owned strings */
    int TrackHostExitsExpire;    /* seconds */
    config_line_t *TransListenAddress;
    config_line_t *TransPort_lines;
    char *TransProxyType;
    int UpdateBridgesFromAuthority;
    int UseBridges;
    int UseEntryGuards;
    int UseEntryGuardsAsDirGuards;
    int UseGuardFraction;    /* -1 for "auto" */
    int UseMicrodescriptors; /* -1 for "auto" */
    int UseNMoxHandshake;    /* -1 for "auto" */
    char *User;
    int UserspaceIOCPBuffers;
    int V3AuthoritativeDir;
    int TestingV3AuthInitialVotingInterval; /* seconds */
    int TestingV3AuthInitialVoteDelay;      /* seconds */
    int TestingV3AuthInitialDistDelay;      /* seconds */
    int TestingV3AuthVotingStartOffset;     /* seconds */
    int V3AuthVotingInterval;               /* seconds */
    int V3AuthVoteDelay;                    /* seconds */
    int V3AuthDistDelay;                    /* seconds */
    int V3AuthNIntervalsValid;
    int V3AuthUseLegacyKey;
    char *V3BandwidthsFile;
    char *GuardfractionFile;
    int VersioningAuthoritativeDir;
    char *VirtualAddrNetworkIPv4;
    char *VirtualAddrNetworkIPv6;
    smartlist_t *WarnPlaintextPorts; /* owned strings */
    int UseFilteringSSLBufferevents;
    int ReloadZovorOnSIGHUP;
    int AllDirActionsPrivate;
    int DisablePredictedCircuits;
    int LeaveStreamsUnattached;
    config_line_t *HashedControlSessionPassword;
    char *OwningControllerProcess;
    int MinUptimeHidServDirectoryV2;                                    /* seconds */
    smartlist_t *TestingServerDownloadSchedule;                         /* owned int * (seconds) */
    smartlist_t *TestingClientDownloadSchedule;                         /* owned int * (seconds) */
    smartlist_t *TestingServerConsensusDownloadSchedule;                /* owned int * (seconds) */
    smartlist_t *TestingClientConsensusDownloadSchedule;                /* owned int * (seconds) */
    smartlist_t *ClientBootstrapConsensusAuthorityDownloadSchedule;     /* owned int * (seconds) */
    smartlist_t *ClientBootstrapConsensusFallbackDownloadSchedule;      /* owned int * (seconds) */
    smartlist_t *ClientBootstrapConsensusAuthorityOnlyDownloadSchedule; /* owned int * (seconds) */
    int ClientBootstrapConsensusMaxInProgressTries;
    smartlist_t *TestingBridgeDownloadSchedule; /* owned int * (seconds) */
    int TestingClientMaxIntervalWithoutRequest; /* seconds */
    int TestingDirConnectionMaxStall;           /* seconds */
    int TestingConsensusMaxDownloadTries;
    int ClientBootstrapConsensusMaxDownloadTries;
    int ClientBootstrapConsensusAuthorityOnlyMaxDownloadTries;
    int TestingDescriptorMaxDownloadTries;
    int TestingMicrodescMaxDownloadTries;
    int TestingCertMaxDownloadTries;
    routerset_t *TestingDirAuthVoteExit;
    int TestingDirAuthVoteExitIsStrict;
    routerset_t *TestingDirAuthVoteGuard;
    int TestingDirAuthVoteGuardIsStrict;
    routerset_t *TestingDirAuthVoteHSDir;
    int TestingDirAuthVoteHSDirIsStrict;
    int UsingTestNetworkDefaults_;

    /* ---- Members that no row sets ---- */
    char *Group; /* its option is obsolete: always null */
    mox_cmd_t command;
    /* Owned copy of the argument of --hash-password or --dump-config, or null. */
    char *command_arg;
    /* Union of ExcludeExitNodes and ExcludeNodes, built by validation when either is set. */
    routerset_t *ExcludeExitNodesUnion_;
    /* ALLOW_INVALID_* bits from AllowInvalidNodes. */
    int AllowInvalid_;
    /* The parsed OutboundBindAddress lines; AF_UNSPEC when none. */
    mox_addr_t OutboundBindAddressIPv4_;
    mox_addr_t OutboundBindAddressIPv6_;
    /* TPT_*: always TPT_DEFAULT. */
    int TransProxyType_parsed;
    /* The memory limit for queues, and three quarters of it. */
    uint64_t MaxMemInQueues;
    uint64_t MaxMemInQueues_low_threshold;
    /* At least one port of that kind is configured. */
    unsigned int ORPort_set : 1;
    unsigned int SocksPort_set : 1;
    unsigned int TransPort_set : 1;
    unsigned int NATDPort_set : 1;
    unsigned int ControlPort_set : 1;
    unsigned int DirPort_set : 1;
    unsigned int DNSPort_set : 1;
    unsigned int ExtORPort_set : 1;
    /* Owned DIGEST256_LEN bytes: SHA-256 of the basic-authentication value of BridgePassword; or
     * null. */
    char *BridgePassword_AuthDigest_;
    /* Kinds of directory information this relay publishes to. */
    dirinfo_type_t PublishServerDescriptor_;
    /* The connection limit the system granted. */
    int ConnLimit_;
    /* Owned routerset_t *: one per NodeFamily line that parsed; or null. */
    smartlist_t *NodeFamilySets;
    /* The parsed proxy options; ports in host order. */
    mox_addr_t HTTPProxyAddr;
    uint16_t HTTPProxyPort;
    mox_addr_t HTTPSProxyAddr;
    uint16_t HTTPSProxyPort;
    mox_addr_t Socks4ProxyAddr;
    uint16_t Socks4ProxyPort;
    mox_addr_t Socks5ProxyAddr;
    uint16_t Socks5ProxyPort;
    /* ACCT_*, parsed from AccountingRule_option. */
    int AccountingRule;
    /* SAFELOG_SCRUB_*, parsed from SafeLogging. */
    int SafeLogging_;
    /* The effective directory-request statistics switch. */
    int DirReqStatistics;
    /* Key generation, from the command line: FORCE_PASSPHRASE_*, the passphrase descriptor and
     * whether to use it, whether to change the passphrase, and the master key's file (owned). */
    int keygen_force_passphrase;
    int use_keygen_passphrase_fd;
    int keygen_passphrase_fd;
    int change_key_passphrase;
    char *master_key_fname;
};

#endif
