// ===== Start =====

if (typeof module !== "undefined" && module.exports) {
  module.exports = {
    ozraAmountLabel,
    ozraSignedAmountLabel,
    ozraParseAmount,
    ozraShort,
    ozraBlockAgeLabel,
    ozraHashrateLabel,
    ozraPercentLabel,
    ozraRatioLabel,
    ozraApproxDurationLabel,
    ozraParseResponseText,
    ozraTabFromHash,
    ozraTokenFromFragment,
    ozraNormalizePhrase,
    ozraCodePointLength,
    ozraRandomWordIndices,
    ozraPollDelay,
    ozraNormalizeVersion,
    ozraCompareVersions,
    ozraLooksLikeVersion,
    ozraReleaseUrl,
    ozraParseFeeBasisPoints,
    ozraShareDifficultyLabel,
    ozraPoolFeeLabel,
    ozraContactLabel,
    ozraMergeActivityPage,
    ozraWorkPerHeartbeat,
    ozraNormalizedWorkers,
    ozraSampleHashrate,
    ozraNiceMeterMaximum,
    ozraTransactionOutputs,
    ozraTransactionTotals,
    ozraNiceTicks,
    ozraThinSeries,
    ozraChartBounds,
    ozraChartPoint,
    ozraRelativeDifficulty,
    ozraCompactNumber,
    ozraBytesLabel,
    ozraCompactBytesLabel,
    ozraMetricsRange,
    OZRA_RELEASE_METADATA_URL,
    OZRA_DESKTOP_BRIDGE,
    ozraFrameMethods,
  };
} else {
  ozraCaptureDesktopToken();
  ozraStartEarlyReads(ozraRefreshPaths(OZRA_HEARTBEAT_PAGE_LIMIT));
  ozraApplyAppearance();
  ozraWatchSystemScheme();
  window.ozraApp = ozraApp;
}
