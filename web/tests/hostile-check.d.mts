export declare function hostileFindings(root: Element): string[];
